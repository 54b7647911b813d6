// Waveform trace in VCD format, written as the run goes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/sim_time.h"
#include "output_file.h"

namespace sim {

class VcdTrace {
public:
  VcdTrace() = default;
  ~VcdTrace();
  VcdTrace(const VcdTrace &) = delete;
  VcdTrace &operator=(const VcdTrace &) = delete;

  // Signals must all be declared before open(). False if the file cannot
  // be created (output() says why).
  int add_signal(const std::string &scope, const std::string &name,
                 unsigned width, std::uint64_t initial = 0);
  bool open(const std::string &path);
  bool is_open() const {
    return out_.is_open();
  }
  // Where it writes, and how that went.
  OutputFile &output() {
    return out_;
  }
  void change(int id, std::uint64_t value, Time when);
  // Ends the trace at `end` and closes the file (check output()).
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
  OutputFile out_;
  Time last_stamp_ = ~Time{0};
};

} // namespace sim
