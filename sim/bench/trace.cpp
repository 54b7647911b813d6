#include "trace.h"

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
  signals_.push_back({scope, name, code, width, initial, initial});
  return static_cast<int>(signals_.size()) - 1;
}

bool VcdTrace::open(const std::string &path) {
  file_ = std::fopen(path.c_str(), "w");
  if (file_ == nullptr) {
    return false;
  }
  body_ = std::tmpfile();
  if (body_ == nullptr) {
    std::fclose(file_);
    file_ = nullptr;
    return false;
  }
  last_stamp_ = 0;
  return true;
}

bool VcdTrace::write_header() {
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
    emit(file_, s, s.initial);
  }
  std::fprintf(file_, "$end\n");
  return std::ferror(file_) == 0;
}

void VcdTrace::stamp(Time when) {
  if (when != last_stamp_) {
    std::fprintf(body_, "#%llu\n", static_cast<unsigned long long>(when));
    last_stamp_ = when;
  }
}

void VcdTrace::emit(std::FILE *to, const Signal &s, std::uint64_t value) {
  if (s.width == 1) {
    std::fprintf(to, "%c%s\n", value ? '1' : '0', s.code.c_str());
    return;
  }
  std::string bits;
  for (int b = static_cast<int>(s.width) - 1; b >= 0; --b) {
    bits.push_back(((value >> b) & 1U) ? '1' : '0');
  }
  std::fprintf(to, "b%s %s\n", bits.c_str(), s.code.c_str());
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
  emit(body_, s, value);
}

void VcdTrace::close(Time end) {
  if (file_ == nullptr) {
    return;
  }
  stamp(end);
  write_header();
  std::rewind(body_);
  char buf[1 << 16];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, body_)) > 0) {
    std::fwrite(buf, 1, n, file_);
  }
  std::fclose(body_);
  body_ = nullptr;
  std::fclose(file_);
  file_ = nullptr;
}

} // namespace sim
