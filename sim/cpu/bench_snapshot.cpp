// Saving and restoring the whole bench on the image, refused whole when
// the snapshot does not fit.
#include "cpu/bench_snapshot.h"

#include <stdexcept>

#include "core/state_archive.h"

namespace sim {

BenchSnapshot save_bench(Bench &bench, CortexM &cpu) {
  BenchSnapshot s;
  StateArchive a(s.state);
  cpu.archive_state(a);
  bench.archive_state(a);
  s.instructions = cpu.instructions();
  s.time = bench.now();
  s.state.shrink_to_fit();
  return s;
}

namespace {

void restore_parts(Bench &bench, CortexM &cpu,
                   const std::vector<std::uint8_t> &state) {
  StateArchive a(state, StateArchive::Mode::Restore);
  cpu.archive_state(a);
  bench.archive_state(a);
  if (!a.at_end()) {
    throw std::runtime_error("snapshot does not fit: bytes left over");
  }
}

} // namespace

// A snapshot found not to fit half-way is undone: the bench goes back to
// where it stood.
void restore_bench(Bench &bench, CortexM &cpu, const BenchSnapshot &snapshot) {
  const BenchSnapshot here = save_bench(bench, cpu);
  try {
    restore_parts(bench, cpu, snapshot.state);
  } catch (const std::runtime_error &) {
    restore_parts(bench, cpu, here.state);
    throw;
  }
}

} // namespace sim
