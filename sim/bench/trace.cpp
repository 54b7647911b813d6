#include "trace.h"

#include <map>

namespace sim {

VcdTrace::~VcdTrace() = default;

int VcdTrace::add_signal(const std::string &scope, const std::string &name,
                         unsigned width, std::uint64_t initial) {
  std::string code;
  int n = static_cast<int>(signals_.size());
  do {
    code.push_back(static_cast<char>('!' + n % 94));
    n /= 94;
  } while (n > 0);
  signals_.push_back({scope, name, code, width, initial});
  return static_cast<int>(signals_.size()) - 1;
}

bool VcdTrace::open(const std::string &path) {
  if (!out_.open(path)) {
    return false;
  }
  out_.print("$date simulated bench $end\n$version veltrano-sim $end\n");
  out_.print("$timescale 1ns $end\n$scope module bench $end\n");
  std::map<std::string, std::vector<const Signal *>> by_scope;
  for (const Signal &s : signals_) {
    by_scope[s.scope].push_back(&s);
  }
  for (const auto &[scope, list] : by_scope) {
    out_.print("$scope module %s $end\n", scope.c_str());
    for (const Signal *s : list) {
      out_.print("$var wire %u %s %s $end\n", s->width, s->code.c_str(),
                 s->name.c_str());
    }
    out_.print("$upscope $end\n");
  }
  out_.print("$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n");
  for (const Signal &s : signals_) {
    emit(s);
  }
  out_.print("$end\n");
  last_stamp_ = 0;
  return true;
}

void VcdTrace::stamp(Time when) {
  if (when != last_stamp_) {
    out_.print("#%llu\n", static_cast<unsigned long long>(when));
    last_stamp_ = when;
  }
}

void VcdTrace::emit(const Signal &s) {
  if (s.width == 1) {
    out_.print("%c%s\n", s.value ? '1' : '0', s.code.c_str());
    return;
  }
  std::string bits;
  for (int b = static_cast<int>(s.width) - 1; b >= 0; --b) {
    bits.push_back(((s.value >> b) & 1U) ? '1' : '0');
  }
  out_.print("b%s %s\n", bits.c_str(), s.code.c_str());
}

void VcdTrace::change(int id, std::uint64_t value, Time when) {
  Signal &s = signals_[static_cast<std::size_t>(id)];
  if (s.value == value) {
    return;
  }
  s.value = value;
  if (!out_.is_open()) {
    return;
  }
  stamp(when);
  emit(s);
}

void VcdTrace::close(Time end) {
  if (!out_.is_open()) {
    return;
  }
  stamp(end);
  (void)out_.close();
}

} // namespace sim
