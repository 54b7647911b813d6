/*
 * Keeps the latest signal changes in a ring and cuts a time window out of them on request.
 * Recording appends a change and, if a capture waits for that signal, fixes where its window
 * starts. Arming without a trigger fixes the start at once. Taking succeeds only when the trace
 * has reached the window's end, and disarms the probe. The values in force before the oldest kept
 * change are held beside the ring, so a cut can state the levels it opens with; the capture can
 * then be written out as VCD text.
 */
#include "logic_probe.h"

#include <algorithm>
#include <string>

namespace sim::web {

LogicProbe::LogicProbe() : ring_(kRing) {}

void LogicProbe::record(int id, std::uint64_t value, Time when) {
  const auto sid = static_cast<std::uint32_t>(id);
  // The oldest change is folded into oldest_values_ before its slot is reused; otherwise a signal
  // that last changed long ago would open a capture at the wrong level.
  if (size_ == kRing) {
    const LogicCapture::Change &gone = ring_[head_];
    if (gone.id >= oldest_values_.size()) {
      oldest_values_.resize(gone.id + 1, 0);
    }
    oldest_values_[gone.id] = gone.value;
    head_ = (head_ + 1) % kRing;
    --size_;
  }
  ring_[(head_ + size_) % kRing] = {when, sid, value};
  ++size_;
  if (armed_ && !from_ && trigger_ == id) {
    // A 50 ms window triggered at 100 ms starts at 95 ms; triggered at 2 ms it starts at 0, as the
    // minimum stops the subtraction there.
    from_ = when - std::min(when, length_ / 10);
  }
}

void LogicProbe::restart(std::vector<std::uint64_t> values) {
  head_ = size_ = 0;
  oldest_values_ = std::move(values);
  // A capture waiting for its trigger waits on, through the power-up (the
  // banner's bytes, say); one already under way is lost.
  if (!(armed_ && trigger_ >= 0 && !from_)) {
    armed_ = false;
    from_.reset();
  }
}

void LogicProbe::arm(Time length, int trigger, Time written_up_to) {
  armed_ = true;
  length_ = std::min(length, kMaxWindow);
  trigger_ = trigger;
  from_.reset();
  if (trigger < 0) {
    // Soon after power-up the window is what there is.
    length_ = std::min(length_, written_up_to);
    // Asked for 50 ms when 30 ms are written, the window is 0 to 30 ms; its end is already
    // reached, so take can succeed at once.
    from_ = written_up_to - length_;
  }
}

std::optional<LogicCapture>
LogicProbe::take(Time written_up_to, const std::vector<std::string> &names) {
  if (!armed_ || !from_ || written_up_to < *from_ + length_) {
    return std::nullopt;
  }
  armed_ = false;
  return cut(*from_, *from_ + length_, names);
}

LogicCapture LogicProbe::cut(Time from, Time to,
                             const std::vector<std::string> &names) const {
  LogicCapture c;
  // Changes older than the ring are gone: the window starts after them.
  if (size_ == kRing) {
    from = std::max(from, ring_[head_].when);
  }
  c.from = from;
  c.to = to;
  c.names = names;
  c.initial.assign(names.size(), 0);
  for (std::size_t i = 0; i < oldest_values_.size() && i < names.size(); ++i) {
    c.initial[i] = oldest_values_[i];
  }
  for (std::size_t k = 0; k < size_; ++k) {
    const LogicCapture::Change &ch = ring_[(head_ + k) % kRing];
    if (ch.id >= names.size() || ch.when > to) {
      continue;
    }
    // The ring is walked oldest first, so the last change before the window sets the opening
    // value. One exactly at `from` stays a change.
    if (ch.when < from) {
      c.initial[ch.id] = ch.value;
    } else {
      c.changes.push_back(ch);
    }
  }
  return c;
}

namespace {

// The short identifiers VCD gives its signals: printable characters, as
// many as needed.
std::string vcd_code(std::size_t n) {
  std::string code;
  do {
    // Base 94 digits, lowest first: 0 gives "!", 93 gives "~" and 94 gives "!" followed by a
    // double quote. Distinct ids get distinct codes.
    code.push_back(static_cast<char>('!' + n % 94));
    n /= 94;
  } while (n != 0);
  return code;
}

} // namespace

std::string capture_vcd(const LogicCapture &c) {
  std::string out =
      "$comment veltrano-sim logic view: " + std::to_string(c.from) +
      " ns to " + std::to_string(c.to) +
      " ns of bench time $end\n$timescale 1ns $end\n";
  std::string scope;
  for (std::size_t i = 0; i < c.names.size(); ++i) {
    const std::string &name = c.names[i];
    const auto dot = name.find('.');
    if (name.empty() || dot == std::string::npos) {
      continue;
    }
    // A module is opened when the prefix differs from the one before, so neighbouring ids of one
    // scope share it.
    if (name.compare(0, dot, scope) != 0 || scope.size() != dot) {
      if (!scope.empty()) {
        out += "$upscope $end\n";
      }
      scope = name.substr(0, dot);
      out += "$scope module " + scope + " $end\n";
    }
    out +=
        "$var wire 1 " + vcd_code(i) + " " + name.substr(dot + 1) + " $end\n";
  }
  if (!scope.empty()) {
    out += "$upscope $end\n";
  }
  out += "$enddefinitions $end\n#0\n$dumpvars\n";
  for (std::size_t i = 0; i < c.names.size(); ++i) {
    if (!c.names[i].empty()) {
      out += (c.initial[i] != 0 ? "1" : "0") + vcd_code(i) + "\n";
    }
  }
  out += "$end\n";
  // Time 0 was stamped with the opening values, so changes at the window's start need no new
  // stamp; simultaneous changes share one.
  Time stamp = 0;
  for (const LogicCapture::Change &ch : c.changes) {
    if (ch.id >= c.names.size() || c.names[ch.id].empty()) {
      continue;
    }
    if (ch.when - c.from != stamp) {
      stamp = ch.when - c.from;
      out += "#" + std::to_string(stamp) + "\n";
    }
    out += (ch.value != 0 ? "1" : "0") + vcd_code(ch.id) + "\n";
  }
  // The closing stamp carries the last levels to the window's end, even if nothing changed for a
  // while before it.
  out += "#" + std::to_string(c.to - c.from) + "\n";
  return out;
}

} // namespace sim::web
