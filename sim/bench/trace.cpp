#include "trace.h"

#include <algorithm>
#include <cerrno>
#include <map>

namespace sim {

VcdTrace::~VcdTrace() {
  // A run that never reached its end still leaves a whole trace.
  close(last_stamp_ == ~Time{0} ? 0 : last_stamp_);
}

int VcdTrace::add_signal(const std::string &scope, const std::string &name,
                         unsigned width, std::uint64_t initial) {
  std::string code;
  int n = static_cast<int>(signals_.size());
  do {
    code.push_back(static_cast<char>('!' + n % 94));
    n /= 94;
  } while (n > 0);
  signals_.push_back({scope, name, code, width, initial, initial, initial});
  signals_.back().chosen = is_chosen(signals_.back());
  return static_cast<int>(signals_.size()) - 1;
}

bool VcdTrace::is_chosen(const Signal &s) const {
  const bool vector = s.width > 1;
  if (chosen_.empty()) {
    return !vector;
  }
  for (const std::string &c : chosen_) {
    if (c == s.name || c == s.scope + "." + s.name ||
        (c == s.scope && !vector)) {
      return true;
    }
  }
  return false;
}

bool VcdTrace::writes(const std::string &scope_name) const {
  for (const Signal &s : signals_) {
    if (s.scope + "." + s.name == scope_name) {
      return is_chosen(s);
    }
  }
  return false;
}

bool VcdTrace::knows(const std::string &name) const {
  for (const Signal &s : signals_) {
    if (name == s.name || name == s.scope || name == s.scope + "." + s.name) {
      return true;
    }
  }
  return false;
}

std::string VcdTrace::known_names() const {
  std::string all;
  for (const Signal &s : signals_) {
    all += (all.empty() ? "" : ", ") + s.scope + "." + s.name;
  }
  return all;
}

std::vector<std::string> VcdTrace::signal_names() const {
  std::vector<std::string> names;
  for (const Signal &s : signals_) {
    names.push_back(s.scope + "." + s.name);
  }
  return names;
}

int VcdTrace::signal_id(const std::string &scope,
                        const std::string &name) const {
  for (std::size_t i = 0; i < signals_.size(); ++i) {
    if (signals_[i].scope == scope && signals_[i].name == name) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

bool VcdTrace::open(const std::string &path) {
  if (!out_.open(path)) {
    return false;
  }
  for (Signal &sig : signals_) {
    sig.chosen = is_chosen(sig);
  }
  body_.on_failure(
      [this](const std::string &) { out_.fail(body_.error_number()); });
  if (!body_.open_scratch("the scratch copy of " + out_.name())) {
    (void)out_.close();
    out_.fail(errno);
    return false;
  }
  last_stamp_ = from_;
  return true;
}

void VcdTrace::write_header() {
  out_.print("$date simulated bench $end\n$version veltrano-sim $end\n");
  out_.print("$timescale 1ns $end\n$scope module bench $end\n");
  std::map<std::string, std::vector<const Signal *>> by_scope;
  for (const Signal &s : signals_) {
    by_scope[s.scope].push_back(&s);
  }
  for (const auto &[scope, all] : by_scope) {
    std::vector<const Signal *> list;
    for (const Signal *sig : all) {
      if (sig->chosen) {
        list.push_back(sig);
      }
    }
    if (list.empty()) {
      continue;
    }
    out_.print("$scope module %s $end\n", scope.c_str());
    for (const Signal *s : list) {
      out_.print("$var wire %u %s %s $end\n", s->width, s->code.c_str(),
                 s->name.c_str());
    }
    out_.print("$upscope $end\n");
  }
  out_.print("$upscope $end\n$enddefinitions $end\n#%llu\n$dumpvars\n",
             static_cast<unsigned long long>(from_));
  for (const Signal &s : signals_) {
    if (s.chosen) {
      emit(out_, s, s.at_from);
    }
  }
  out_.print("$end\n");
}

void VcdTrace::stamp(Time when) {
  if (when != last_stamp_) {
    body_.print("#%llu\n", static_cast<unsigned long long>(when));
    last_stamp_ = when;
  }
}

void VcdTrace::emit(OutputFile &to, const Signal &s, std::uint64_t value) {
  if (s.width == 1) {
    to.print("%c%s\n", value ? '1' : '0', s.code.c_str());
    return;
  }
  std::string bits;
  for (int b = static_cast<int>(s.width) - 1; b >= 0; --b) {
    bits.push_back(((value >> b) & 1U) ? '1' : '0');
  }
  to.print("b%s %s\n", bits.c_str(), s.code.c_str());
}

void VcdTrace::change(int id, std::uint64_t value, Time when) {
  if (!out_.is_open()) {
    signals_[static_cast<std::size_t>(id)].value = value;
    return;
  }
  held_.push({when, seq_++, id, value});
  const Time now = now_ ? now_() : when;
  if (now >= kHold) {
    write_out(now - kHold);
  }
}

void VcdTrace::forget_after(int id, Time when) {
  if (out_.is_open()) {
    forgotten_.push_back({id, when});
    forget_seq_.push_back(seq_);
  }
}

// Changes in time order; within the window, those that change a value.
void VcdTrace::write_out(Time until) {
  while (!held_.empty() && held_.top().when <= until) {
    const Held h = held_.top();
    held_.pop();
    bool forgotten = false;
    for (std::size_t i = 0; i < forgotten_.size(); ++i) {
      forgotten = forgotten ||
                  (forgotten_[i].first == h.id &&
                   h.when > forgotten_[i].second && h.seq < forget_seq_[i]);
    }
    if (held_.empty()) {
      forgotten_.clear();
      forget_seq_.clear();
    }
    Signal &sig = signals_[static_cast<std::size_t>(h.id)];
    if (forgotten || sig.value == h.value) {
      continue;
    }
    if (!window_opened_ && h.when >= from_) {
      open_window();
    }
    sig.value = h.value;
    if (!window_opened_) {
      continue;
    }
    if (h.when <= to_ && sig.chosen) {
      stamp(h.when);
      emit(body_, sig, h.value);
    }
  }
}

void VcdTrace::open_window() {
  window_opened_ = true;
  for (Signal &sig : signals_) {
    sig.at_from = sig.value;
  }
}

void VcdTrace::close(Time end) {
  if (!out_.is_open()) {
    return;
  }
  // What was synthesised for after the end is not written.
  const Time last = std::max(from_, std::min(end, to_));
  write_out(last);
  if (!window_opened_) {
    open_window();
  }
  stamp(last);
  write_header();
  std::FILE *body = body_.stream();
  if (body != nullptr && body_.flush()) {
    std::rewind(body);
    char buf[1 << 16];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, body)) > 0 &&
           out_.write(buf, n)) {
    }
    if (std::ferror(body) != 0) {
      body_.fail(errno);
    }
  }
  (void)body_.close();
  (void)out_.close();
}

} // namespace sim
