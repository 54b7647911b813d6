#include "trace.h"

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
  signals_.push_back({scope, name, code, width, initial, initial});
  return static_cast<int>(signals_.size()) - 1;
}

bool VcdTrace::open(const std::string &path) {
  if (!out_.open(path)) {
    return false;
  }
  body_.on_failure(
      [this](const std::string &) { out_.fail(body_.error_number()); });
  if (!body_.open_scratch("the scratch copy of " + out_.name())) {
    (void)out_.close();
    out_.fail(errno);
    return false;
  }
  last_stamp_ = 0;
  return true;
}

void VcdTrace::write_header() {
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
    emit(out_, s, s.initial);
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
  Signal &s = signals_[static_cast<std::size_t>(id)];
  if (s.value == value) {
    return;
  }
  s.value = value;
  if (!out_.is_open()) {
    return;
  }
  stamp(when);
  emit(body_, s, value);
}

void VcdTrace::close(Time end) {
  if (!out_.is_open()) {
    return;
  }
  stamp(end);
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
