// A snapshot of the whole bench running the image: the core, the chip and
// every device, taken with the core halted at an instruction boundary and
// restored into the same bench (the same options, script and outputs,
// before the next power-up).
#pragma once

#include <cstdint>
#include <vector>

#include "bench/bench.h"
#include "cpu/cortex_m.h"

namespace sim {

struct BenchSnapshot {
  std::vector<std::uint8_t> state;
  std::uint64_t instructions = 0; // executed since the reset
  Time time = 0;                  // the bench's
};

BenchSnapshot save_bench(Bench &bench, CortexM &cpu);
// Throws std::runtime_error if the snapshot is not of this bench.
void restore_bench(Bench &bench, CortexM &cpu, const BenchSnapshot &snapshot);

} // namespace sim
