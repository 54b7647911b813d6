// Maps the executed flash blocks onto source lines and functions (libdw)
// and reads and writes lcov tracefiles.
#include "line_coverage.h"

#include <elfutils/libdw.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dwarf.h>
#include <filesystem>
#include <sstream>

#include "cpu/elf_image.h"

namespace sim {
namespace {

constexpr std::uint32_t kFlashBase = 0x08000000U;
// The emulated flash covers 65536 bytes, so Cover keeps 32768 halfword counters and ignores
// addresses outside this window.
constexpr std::uint32_t kFlashSize = 64U * 1024U;

// Halfword -> executions covering it.
class Cover {
public:
  // Builds the counts with a difference array, so a block's cost does not depend on its size: its
  // runs are added at its first halfword and taken off just past its last, and a running sum gives
  // each halfword's total. A block at 0x08000100 of 6 bytes run 3 times gives first 128 and last
  // 131, so halfwords 128 to 130 get 3. The extra slot at the end takes the subtraction for a
  // block that reaches the end of flash.
  explicit Cover(const std::vector<CycleProfile::BlockRuns> &runs)
      : count_(kFlashSize / 2 + 1, 0) {
    std::vector<std::int64_t> diff(kFlashSize / 2 + 1, 0);
    for (const auto &b : runs) {
      const std::uint32_t first = (b.address - kFlashBase) / 2;
      const std::uint32_t last =
          std::min<std::uint32_t>(first + (b.size + 1) / 2, kFlashSize / 2);
      // An address below flash wraps in the unsigned subtraction to a large index, so this one
      // test drops blocks on both sides of the window.
      if (first >= kFlashSize / 2) {
        continue;
      }
      diff[first] += static_cast<std::int64_t>(b.runs);
      diff[last] -= static_cast<std::int64_t>(b.runs);
      starts_[b.address] += b.runs;
    }
    std::int64_t c = 0;
    for (std::size_t i = 0; i < count_.size(); ++i) {
      c += diff[i];
      count_[i] = static_cast<std::uint64_t>(c);
    }
  }
  // The most executions of any halfword in [lo, hi).
  std::uint64_t max_in(std::uint64_t lo, std::uint64_t hi) const {
    std::uint64_t best = 0;
    // Takes the maximum, not the sum: a range split over several blocks would otherwise count one
    // pass several times. Rounding lo down includes the halfword that holds an odd address.
    for (std::uint64_t a = lo & ~1ULL; a < hi; a += 2) {
      if (a >= kFlashBase && a - kFlashBase < kFlashSize) {
        best = std::max(best, count_[(a - kFlashBase) / 2]);
      }
    }
    return best;
  }
  // Runs of the blocks that begin exactly at this address; 0 also when the address lies inside a
  // block, which is why on_function has a fallback.
  std::uint64_t entries(std::uint64_t address) const {
    const auto it = starts_.find(static_cast<std::uint32_t>(address));
    return it == starts_.end() ? 0 : it->second;
  }

private:
  std::vector<std::uint64_t> count_;
  std::map<std::uint32_t, std::uint64_t> starts_;
};

// The firmware's own sources: on disk and outside the system's.
class SourceFilter {
public:
  // Remembers the answer for each path, because line rows repeat the same few paths and each new
  // one costs a disk lookup. With the error code, a path that cannot be examined counts as not
  // kept instead of throwing.
  bool keep(const std::string &path) {
    const auto it = known_.find(path);
    if (it != known_.end()) {
      return it->second;
    }
    std::error_code ec;
    const bool ok = path.rfind("/usr/", 0) != 0 &&
                    std::filesystem::is_regular_file(path, ec);
    known_[path] = ok;
    return ok;
  }

private:
  std::map<std::string, bool> known_;
};

// Makes different spellings of a path share one record: "/src/app/../lib/x.c" becomes
// "/src/lib/x.c". It works on the text alone, so symbolic links are not resolved.
std::string normal(const char *path) {
  return std::filesystem::path(path).lexically_normal().string();
}

// What on_function needs, passed through libdw's untyped callback argument. The pointers are
// borrowed from LineCoverage::of and need to live only as long as its walk.
struct Functions {
  const ElfImage *image;
  const Cover *cover;
  SourceFilter *filter;
  std::map<std::string, LineCoverage::File> *files;
};

// Records one function DIE. Each skip returns DWARF_CB_OK, since another value would end
// dwarf_getfuncs before the unit's remaining functions.
int on_function(Dwarf_Die *die, void *arg) {
  auto *f = static_cast<Functions *>(arg);
  Dwarf_Attribute attr;
  const char *name = nullptr;
  // The linkage name comes first because it keeps C++ overloads apart and is the name the symbol
  // table uses, which the lookup below relies on.
  if (dwarf_attr_integrate(die, DW_AT_linkage_name, &attr) != nullptr) {
    name = dwarf_formstring(&attr);
  }
  if (name == nullptr) {
    name = dwarf_diename(die);
  }
  if (name == nullptr) {
    return DWARF_CB_OK;
  }
  Dwarf_Addr low = 0, high = 0;
  if (dwarf_lowpc(die, &low) != 0 || dwarf_highpc(die, &high) != 0) {
    // Code the compiler folded into an identical function's has no range
    // of its own in DWARF; its symbol has one.
    low = f->image->symbol(name);
    high = low + f->image->symbol_size(name);
  }
  if (low == 0 || high <= low) {
    return DWARF_CB_OK;
  }
  const char *file = dwarf_decl_file(die);
  int line = 0;
  if (file == nullptr || dwarf_decl_line(die, &line) != 0) {
    return DWARF_CB_OK;
  }
  const std::string path = normal(file);
  if (!f->filter->keep(path)) {
    return DWARF_CB_OK;
  }
  // Entry runs come closest to the number of calls: for a function called twice whose inner loop
  // ran 50 times this gives 2, where the maximum would give 50. The maximum serves only when no
  // executed block began at the entry.
  std::uint64_t count = f->cover->entries(low);
  if (count == 0) {
    count = f->cover->max_in(low, high);
  }
  LineCoverage::Function &fn = (*f->files)[path].functions[name];
  fn.line = line;
  // Several units can hold a copy of the same function, such as one from a header; they share this
  // entry, which keeps the highest count.
  fn.count = std::max(fn.count, count);
  return DWARF_CB_OK;
}

void add_lines(Dwarf_Die *cu, const Cover &cover, SourceFilter &filter,
               std::map<std::string, LineCoverage::File> &files) {
  Dwarf_Lines *lines = nullptr;
  std::size_t n = 0;
  if (dwarf_getsrclines(cu, &lines, &n) != 0) {
    return;
  }
  // A row covers the addresses up to the next row's, so the last row has no range of its own and
  // the loop stops before it.
  for (std::size_t i = 0; i + 1 < n; ++i) {
    Dwarf_Line *row = dwarf_onesrcline(lines, i);
    Dwarf_Line *next = dwarf_onesrcline(lines, i + 1);
    bool end = false;
    Dwarf_Addr at = 0, to = 0;
    int line = 0;
    if (row == nullptr || next == nullptr ||
        dwarf_lineendsequence(row, &end) != 0 || end ||
        dwarf_lineaddr(row, &at) != 0 || dwarf_lineaddr(next, &to) != 0 ||
        to <= at || dwarf_lineno(row, &line) != 0 || line <= 0) {
      continue;
    }
    const char *src = dwarf_linesrc(row, nullptr, nullptr);
    if (src == nullptr) {
      continue;
    }
    const std::string path = normal(src);
    if (!filter.keep(path)) {
      continue;
    }
    // The lookup creates the entry at 0, so lines that never ran are still listed as uncovered. A
    // line with several rows takes the highest: counts of 5 and 40 give 40.
    std::uint64_t &count = files[path].lines[line];
    count = std::max(count, cover.max_in(at, to));
  }
}

bool starts(const std::string &s, const char *prefix, std::string &rest) {
  const std::size_t n = std::strlen(prefix);
  if (s.compare(0, n, prefix) != 0) {
    return false;
  }
  rest = s.substr(n);
  return true;
}

// Digits are checked first because strtoull also takes blanks and signs, and would turn "-1" into
// a huge count. errno then catches values beyond 64 bits.
bool read_count(const std::string &text, std::uint64_t &v) {
  if (text.empty() ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  errno = 0;
  v = std::strtoull(text.c_str(), nullptr, 10);
  return errno == 0;
}

} // namespace

LineCoverage
LineCoverage::of(const std::string &elf_path, const ElfImage &image,
                 const std::vector<CycleProfile::BlockRuns> &runs) {
  const int fd = ::open(elf_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    throw ImageError("cannot read " + elf_path + ": " + std::strerror(errno));
  }
  Dwarf *dw = dwarf_begin(fd, DWARF_C_READ);
  if (dw == nullptr) {
    ::close(fd);
    throw ImageError(elf_path +
                     " has no debugging information (build it with -g)");
  }
  LineCoverage coverage;
  const Cover cover(runs);
  SourceFilter filter;
  Functions functions{&image, &cover, &filter, &coverage.files_};
  Dwarf_Off off = 0, next = 0;
  std::size_t header = 0;
  // Walks the compilation units: a unit's root DIE lies just after its header, and next is where
  // the following unit starts. A nonzero result, the end or an error, ends the walk.
  while (dwarf_nextcu(dw, off, &next, &header, nullptr, nullptr, nullptr) ==
         0) {
    Dwarf_Die cu;
    if (dwarf_offdie(dw, off + header, &cu) != nullptr) {
      add_lines(&cu, cover, filter, coverage.files_);
      (void)dwarf_getfuncs(&cu, on_function, &functions, 0);
    }
    off = next;
  }
  // libdw does not take over the descriptor given to dwarf_begin, so it is closed separately, once
  // dw is released.
  dwarf_end(dw);
  ::close(fd);
  return coverage;
}

// Counts are added as lines are read, so after a failure the earlier lines stay merged. Empty text
// succeeds and adds nothing, which lets add_to start with a new file.
bool LineCoverage::merge(const std::string &text, std::string &error) {
  std::istringstream in(text);
  std::string line, rest;
  File *file = nullptr;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    auto bad = [&] {
      error = "line " + std::to_string(number) +
              " is not lcov: " + line.substr(0, 60);
      return false;
    };
    if (starts(line, "SF:", rest)) {
      // The pointer stays valid while other entries are added, as std::map does not move its
      // elements.
      file = &files_[rest];
      continue;
    }
    if (line == "end_of_record") {
      file = nullptr;
      continue;
    }
    if (starts(line, "DA:", rest)) {
      const std::size_t comma = rest.find(',');
      std::uint64_t count = 0;
      if (file == nullptr || comma == std::string::npos) {
        return bad();
      }
      // A third field, lcov's optional checksum, is ignored: in "12,5,abc" the commas are at 2 and
      // 4, so the count is the one character between them.
      const std::size_t second = rest.find(',', comma + 1);
      std::uint64_t at = 0;
      if (!read_count(rest.substr(0, comma), at) ||
          !read_count(rest.substr(comma + 1, second == std::string::npos
                                                 ? std::string::npos
                                                 : second - comma - 1),
                      count)) {
        return bad();
      }
      file->lines[static_cast<int>(at)] += count;
      continue;
    }
    if (starts(line, "FN:", rest)) {
      const std::size_t comma = rest.find(',');
      std::uint64_t at = 0;
      if (file == nullptr || comma == std::string::npos ||
          !read_count(rest.substr(0, comma), at)) {
        return bad();
      }
      // The line number is replaced, not added; only the FNDA counts accumulate.
      file->functions[rest.substr(comma + 1)].line = static_cast<int>(at);
      continue;
    }
    if (starts(line, "FNDA:", rest)) {
      const std::size_t comma = rest.find(',');
      std::uint64_t count = 0;
      if (file == nullptr || comma == std::string::npos ||
          !read_count(rest.substr(0, comma), count)) {
        return bad();
      }
      file->functions[rest.substr(comma + 1)].count += count;
      continue;
    }
    // TN, the totals (recomputed) and branch records (none written here).
  }
  return true;
}

std::string LineCoverage::tracefile() const {
  std::string out = "TN:\n";
  for (const auto &[path, file] : files_) {
    out += "SF:" + path + "\n";
    std::size_t hit = 0;
    for (const auto &[name, fn] : file.functions) {
      out += "FN:" + std::to_string(fn.line) + "," + name + "\n";
    }
    for (const auto &[name, fn] : file.functions) {
      out += "FNDA:" + std::to_string(fn.count) + "," + name + "\n";
      hit += fn.count != 0 ? 1 : 0;
    }
    out += "FNF:" + std::to_string(file.functions.size()) + "\n";
    out += "FNH:" + std::to_string(hit) + "\n";
    hit = 0;
    for (const auto &[line, count] : file.lines) {
      out += "DA:" + std::to_string(line) + "," + std::to_string(count) + "\n";
      hit += count != 0 ? 1 : 0;
    }
    out += "LF:" + std::to_string(file.lines.size()) + "\n";
    out += "LH:" + std::to_string(hit) + "\n";
    out += "end_of_record\n";
  }
  return out;
}

// Reads, merges and rewrites under one lock. The file is opened without O_TRUNC, because emptying
// it before the lock is held could destroy another run's counts. Closing the descriptor releases
// the lock, on the failure paths too.
bool LineCoverage::add_to(const std::string &path, std::string &error) const {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  auto fail = [&](const std::string &why) {
    error = why;
    ::close(fd);
    return false;
  };
  if (::flock(fd, LOCK_EX) != 0) {
    return fail("cannot lock " + path + ": " + std::strerror(errno));
  }
  std::string old;
  char buffer[65536];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
    if (n < 0) {
      return fail("cannot read " + path + ": " + std::strerror(errno));
    }
    old.append(buffer, static_cast<std::size_t>(n));
  }
  // Merging into a copy leaves this object unchanged, and a file that cannot be parsed is refused
  // before anything in it is overwritten.
  LineCoverage merged = *this;
  std::string why;
  if (!merged.merge(old, why)) {
    return fail(path + " is not an lcov tracefile (" + why +
                "); give a new file");
  }
  const std::string text = merged.tracefile();
  // Reading left the offset at the old end; without the seek, the new text would follow a gap of
  // zero bytes.
  if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
    return fail("cannot write " + path + ": " + std::strerror(errno));
  }
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      return fail("cannot write " + path + ": " + std::strerror(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  // Closing can report a delayed write error. The fail helper is not used here, as it would close
  // the descriptor a second time.
  if (::close(fd) != 0) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

} // namespace sim
