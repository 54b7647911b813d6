// Waveform trace in VCD format, written as the run goes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/sim_time.h"

namespace sim {

class VcdTrace {
public:
  VcdTrace() = default;
  ~VcdTrace();
  VcdTrace(const VcdTrace &) = delete;
  VcdTrace &operator=(const VcdTrace &) = delete;

  // Signals must all be declared before open().
  int add_signal(const std::string &scope, const std::string &name,
                 unsigned width, std::uint64_t initial = 0);
  bool open(const std::string &path);
  bool is_open() const {
    return file_ != nullptr;
  }
  void change(int id, std::uint64_t value, Time when);
  void close(Time end);

private:
  struct Signal {
    std::string scope, name, code;
    unsigned width;
    std::uint64_t value;
  };
  void stamp(Time when);
  void emit(const Signal &s);

  std::vector<Signal> signals_;
  std::FILE *file_ = nullptr;
  Time last_stamp_ = ~Time{0};
};

} // namespace sim
