// Waveform trace in VCD format. The changes are written as the run goes, to
// a scratch file; the header, which must list every signal, is written at
// the end, so signals may appear during the run (a handler first taken).
// Changes may be given ahead of their time (waveforms synthesised from a
// bus transaction) or a little after it: they are held, in time order, for
// kHold of bench time before they are written. A window of time and a
// choice of signals limit what is written.
#pragma once

#include <cstdint>
#include <functional>
#include <queue>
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

  // Changes older than this (behind the bench's time) are written out.
  static constexpr Time kHold = 5 * kMillisecond;

  // A signal added after open() starts at `initial` at time 0 too.
  int add_signal(const std::string &scope, const std::string &name,
                 unsigned width, std::uint64_t initial = 0);
  // The bench's time, which decides what can be written out.
  void set_clock(std::function<Time()> now) {
    now_ = std::move(now);
  }
  // Only changes in [from, to] are written; the values at `from` open the
  // trace there.
  void set_window(Time from, Time to) {
    from_ = from;
    to_ = to;
  }
  // Only the signals named (scope.name, or name, or scope) are written; an
  // empty list keeps every 1-bit one. Multi-bit signals only when named by
  // name (logic-analyser importers stop at the first vector value).
  void choose_signals(std::vector<std::string> names) {
    chosen_ = std::move(names);
  }
  // The signal "scope.name" is written.
  bool writes(const std::string &scope_name) const;
  Time window_start() const {
    return from_;
  }
  // `name` names a signal or a scope; the names, for messages.
  bool knows(const std::string &name) const;
  std::string known_names() const;
  // Names as "scope.name", in declaration order.
  std::vector<std::string> signal_names() const;
  int signal_id(const std::string &scope, const std::string &name) const;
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
  // Forgets the changes of `id` held for after `when` (a transfer cut).
  void forget_after(int id, Time when);
  // Writes the header, then the changes; check output() after.
  void close(Time end);

private:
  struct Signal {
    std::string scope, name, code;
    unsigned width;
    std::uint64_t initial;
    std::uint64_t value;   // as written out
    std::uint64_t at_from; // at the window's start
    bool chosen = true;
  };
  struct Held {
    Time when;
    std::uint64_t seq;
    int id;
    std::uint64_t value;
    bool operator>(const Held &o) const {
      return when != o.when ? when > o.when : seq > o.seq;
    }
  };
  bool is_chosen(const Signal &s) const;
  void open_window();
  void write_out(Time until);
  void stamp(Time when);
  void emit(OutputFile &to, const Signal &s, std::uint64_t value);
  void write_header();

  std::vector<Signal> signals_;
  std::priority_queue<Held, std::vector<Held>, std::greater<Held>> held_;
  std::vector<std::pair<int, Time>> forgotten_; // id, after
  std::vector<std::uint64_t> forget_seq_;       // for changes given before
  std::uint64_t seq_ = 0;
  std::function<Time()> now_;
  Time from_ = 0, to_ = kNever;
  bool window_opened_ = false;
  std::vector<std::string> chosen_;
  OutputFile out_;  // the trace
  OutputFile body_; // the changes, until close()
  Time last_stamp_ = ~Time{0};
};

} // namespace sim
