// Waveform trace in VCD format. The changes are written as the run goes,
// after room kept for the header, which must list every signal and is
// written at the end, so signals may appear during the run (a handler first
// taken). Changes may be given ahead of their time (waveforms synthesised
// from a bus transaction) or a little after it: they are held, in time
// order, for kHold of bench time before they are written. A window of time
// and a choice of signals limit what is written.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/sim_time.h"
#include "output_file.h"

namespace sim {

class StateArchive;

class VcdTrace {
public:
  VcdTrace();
  ~VcdTrace();
  VcdTrace(const VcdTrace &) = delete;
  VcdTrace &operator=(const VcdTrace &) = delete;

  // Changes older than this (behind the bench's time) are written out.
  static constexpr Time kHold = kMillisecond;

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
  // The value of signal `id` as the changes written so far leave it (its
  // initial value before any).
  std::uint64_t written_value(int id) const {
    return signals_[static_cast<std::size_t>(id)].shown;
  }
  // Signal `id` is written (as chosen when the trace was opened).
  bool writes(int id) const {
    return signals_[static_cast<std::size_t>(id)].chosen;
  }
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
  // Called with every change as it is written, in time order (the page's
  // logic view reads the trace there).
  using Tap = std::function<void(int id, std::uint64_t value, Time when)>;
  void tap(Tap tap) {
    tap_ = std::move(tap);
  }
  // Forgets the changes of `id` held for after `when` (a transfer cut).
  void forget_after(int id, Time when);
  // Writes the header, then the changes; check output() after.
  void close(Time end);
  // An open trace's changes held and where its writing stands (what is
  // buffered is written out first).
  void archive_state(StateArchive &a);

private:
  struct Signal {
    std::string scope, name, code;
    unsigned width;
    std::uint64_t initial;
    std::uint64_t value;   // as the changes written out leave it
    std::uint64_t shown;   // at the end of the last instant written
    std::uint64_t at_from; // at the window's start
    Time latest;           // of the changes held
    bool chosen = true;
    bool touched = false; // changed at the instant being written
    void archive_state(StateArchive &a);
  };
  struct Held {
    Time when;
    std::uint64_t value;
    int id;
    std::uint32_t next; // in its slot, or in the free list
  };
  static constexpr std::uint32_t kNone = ~std::uint32_t{0};
  // A slot's changes, in order of time, then of call.
  struct Slot {
    std::uint32_t head = kNone, tail = kNone;
  };
  // Changes are held in slots of 2^kSlotShift ns, a ring of kSlots from the
  // first slot not yet written; later ones wait in far_.
  static constexpr unsigned kSlotShift = 11;
  static constexpr std::size_t kSlots = 2048;
  static constexpr std::size_t kBufferSize = 1 << 20;
  // A time stamp's most bytes, with what its writing may overwrite after.
  static constexpr std::size_t kStampRoom = 32;

  bool is_chosen(const Signal &s) const;
  void hold(Time when, std::uint64_t value, int id);
  void link(Slot &slot, std::uint32_t node);
  void take_far();
  void open_window();
  void write_out(Time until);
  void write_slot(Slot &slot, Time until);
  void apply(const Held &h);
  void apply_alone(const Held &h);
  void end_instant();
  void stamp(Time when);
  void write_change(Time when, const Signal &s, std::uint64_t value);
  char *put_stamp(char *p, Time when);
  void drain();
  std::string header(std::size_t room) const;
  void finish_in_place();
  void finish_from_scratch();
  void clear_held();

  std::vector<Signal> signals_;
  std::vector<Slot> slots_;
  std::vector<Held> pool_;     // the nodes of the slots
  std::uint32_t free_ = kNone; // the last node freed
  std::vector<Held> far_;
  std::uint64_t far_first_ = ~std::uint64_t{0}; // no later than far_'s
  std::size_t held_ = 0;                        // in the ring
  std::uint64_t first_slot_ = 0; // the first slot not written out
  Time next_ = 0;                // changes before this are written
  std::uint32_t changes_ = 0;
  // The instant being written, and the signals it changes.
  Time instant_ = 0;
  std::vector<int> touched_;
  // The last time stamp's digits above the last six, and what they stand
  // for, so that most stamps need only their last six.
  std::uint64_t stamp_base_ = 0;
  char millis_digits_[24] = {};
  std::size_t millis_length_ = 0;
  std::function<Time()> now_;
  Tap tap_;
  Time from_ = 0, to_ = kNever;
  bool window_opened_ = false;
  std::vector<std::string> chosen_;
  OutputFile out_; // the trace
  // The changes go straight to the trace after the header's room, or
  // (where the trace cannot seek back: a pipe) to a scratch file copied
  // after the header at the end.
  OutputFile scratch_;
  bool in_place_ = false;
  long header_room_ = 0;
  std::vector<char> buffer_;
  std::size_t used_ = 0;
  Time last_stamp_ = ~Time{0};
  bool closed_ = false;
};

} // namespace sim
