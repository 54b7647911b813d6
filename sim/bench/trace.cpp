#include "trace.h"

#include <map>

namespace sim {

VcdTrace::~VcdTrace() {
  if (file_ != nullptr) {
    std::fclose(file_);
  }
}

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
  file_ = std::fopen(path.c_str(), "w");
  if (file_ == nullptr) {
    return false;
  }
  std::fprintf(file_,
               "$date simulated bench $end\n$version veltrano-sim $end\n");
  std::fprintf(file_, "$timescale 1ns $end\n$scope module bench $end\n");
  std::map<std::string, std::vector<const Signal *>> by_scope;
  for (const Signal &s : signals_) {
    by_scope[s.scope].push_back(&s);
  }
  for (const auto &[scope, list] : by_scope) {
    std::fprintf(file_, "$scope module %s $end\n", scope.c_str());
    for (const Signal *s : list) {
      std::fprintf(file_, "$var wire %u %s %s $end\n", s->width,
                   s->code.c_str(), s->name.c_str());
    }
    std::fprintf(file_, "$upscope $end\n");
  }
  std::fprintf(file_, "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n");
  for (const Signal &s : signals_) {
    emit(s);
  }
  std::fprintf(file_, "$end\n");
  last_stamp_ = 0;
  return true;
}

void VcdTrace::stamp(Time when) {
  if (when != last_stamp_) {
    std::fprintf(file_, "#%llu\n", static_cast<unsigned long long>(when));
    last_stamp_ = when;
  }
}

void VcdTrace::emit(const Signal &s) {
  if (s.width == 1) {
    std::fprintf(file_, "%c%s\n", s.value ? '1' : '0', s.code.c_str());
    return;
  }
  std::string bits;
  for (int b = static_cast<int>(s.width) - 1; b >= 0; --b) {
    bits.push_back(((s.value >> b) & 1U) ? '1' : '0');
  }
  std::fprintf(file_, "b%s %s\n", bits.c_str(), s.code.c_str());
}

void VcdTrace::change(int id, std::uint64_t value, Time when) {
  Signal &s = signals_[static_cast<std::size_t>(id)];
  if (s.value == value) {
    return;
  }
  s.value = value;
  if (file_ == nullptr) {
    return;
  }
  stamp(when);
  emit(s);
}

void VcdTrace::close(Time end) {
  if (file_ == nullptr) {
    return;
  }
  stamp(end);
  std::fclose(file_);
  file_ = nullptr;
}

} // namespace sim
