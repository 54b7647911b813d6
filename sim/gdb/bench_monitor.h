// The bench's `monitor` commands: what GDB's `monitor ...` asks of the
// bench around the halted core.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sim {
class Bench;
}

namespace sim::gdb {

// A monitor command's words, split at whitespace.
std::vector<std::string> words_of(std::string_view command);

class BenchMonitor {
public:
  explicit BenchMonitor(Bench &bench) : bench_(bench) {}
  // `press up|down|regul [bounce N]`, `time`, `screen`, `help`: the text
  // GDB prints.
  std::string run(std::string_view command);

private:
  Bench &bench_;
};

} // namespace sim::gdb
