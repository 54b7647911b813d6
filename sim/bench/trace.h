// Waveform trace in VCD format. The changes are written as the run goes, to
// a scratch file; the header, which must list every signal, is written at
// the end, so signals may appear during the run (a handler first taken).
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

  // A signal added after open() starts at `initial` at time 0 too.
  int add_signal(const std::string &scope, const std::string &name,
                 unsigned width, std::uint64_t initial = 0);
  // False if the file cannot be created (output() says why).
  bool open(const std::string &path);
  bool is_open() const {
    return out_.is_open();
  }
  // Where it writes, and how that went (a failure of the scratch file is
  // reported here too).
  OutputFile &output() {
    return out_;
  }
  void change(int id, std::uint64_t value, Time when);
  // Writes the header, then the changes; check output() after.
  void close(Time end);

private:
  struct Signal {
    std::string scope, name, code;
    unsigned width;
    std::uint64_t initial;
    std::uint64_t value;
  };
  void stamp(Time when);
  void emit(OutputFile &to, const Signal &s, std::uint64_t value);
  void write_header();

  std::vector<Signal> signals_;
  OutputFile out_;  // the trace
  OutputFile body_; // the changes, until close()
  Time last_stamp_ = ~Time{0};
};

} // namespace sim
