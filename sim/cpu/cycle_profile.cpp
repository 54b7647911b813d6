/*
 * Books cycles on the code addresses where they were spent, separately per exception, and prints
 * them as tables by function and by exception. executed, waited and take_back go through at(),
 * which finds the counter in a flash array of that exception or, for addresses outside flash, in a
 * map. Entry and return cycles belong to no address and are kept in frames_; block() keeps its run
 * counts apart from all cycles. Function names come in only when executed_in or report asks the
 * ElfImage, so that image must be the program that was profiled.
 */
#include "cycle_profile.h"

#include <algorithm>
#include <cstdio>
#include <cxxabi.h>
#include <map>
#include <memory>

#include "core/exception_names.h"
#include "core/machine.h"
#include "cpu/elf_image.h"

namespace sim {
namespace {

std::string readable(const std::string &symbol) {
  int status = 0;
  // The demangler allocates its result with malloc, so std::free has to release it. On a name it
  // cannot demangle, such as a plain C one, the symbol is used as it stands.
  std::unique_ptr<char, void (*)(void *)> plain(
      abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status),
      std::free);
  std::string name = status == 0 && plain ? plain.get() : symbol;
  // This has to go before the cut at the first parenthesis, or sim::(anonymous namespace)::f(int)
  // would end up as "sim::" instead of "sim::f".
  const std::string anonymous = "(anonymous namespace)::";
  for (std::size_t at; (at = name.find(anonymous)) != std::string::npos;) {
    name.erase(at, anonymous.size());
  }
  // The argument list makes the table unreadable; overloads are rare here.
  const std::size_t paren = name.find('(');
  return paren == std::string::npos ? name : name.substr(0, paren);
}

std::string context_name(int exception) {
  return exception == 0 ? "thread" : exception_name(exception);
}

std::string percent(std::uint64_t part, std::uint64_t whole) {
  char text[16];
  std::snprintf(text, sizeof text, "%5.1f %%",
                whole == 0 ? 0.0
                           : 100.0 * static_cast<double>(part) /
                                 static_cast<double>(whole));
  return text;
}

} // namespace

CycleProfile::CycleProfile(std::uint32_t flash_base, std::uint32_t flash_size)
    : flash_base_(flash_base), flash_size_(flash_size),
      slot_of_(kExceptionCount, -1), frames_(kExceptionCount, 0) {}

// Gives an exception its flash array on first use, so that those never seen cost no memory. The
// number indexes slot_of_ unchecked and must lie in 0 to kExceptionCount - 1.
int CycleProfile::slot(int exception) {
  std::int8_t &s = slot_of_[static_cast<std::size_t>(exception)];
  if (s < 0) {
    s = static_cast<std::int8_t>(exception_of_slot_.size());
    exception_of_slot_.push_back(exception);
    flash_.emplace_back(flash_size_ / 2);
  }
  return s;
}

CycleProfile::Counts &CycleProfile::at(std::uint32_t address, int exception) {
  const int s = slot(exception);
  // The subtraction is unsigned: an address below the base wraps to a huge offset and fails the
  // same test as one past the end. Thumb code is halfword aligned, so one counter serves two
  // bytes: offset 0x104 is entry 0x82.
  if (address - flash_base_ < flash_size_) {
    return flash_[static_cast<std::size_t>(s)][(address - flash_base_) / 2];
  }
  // The exception goes in the upper 32 bits of the key and the address in the lower; report takes
  // it apart the same way.
  return elsewhere_[(static_cast<std::uint64_t>(exception) << 32) | address];
}

void CycleProfile::executed(std::uint32_t address, int exception,
                            std::uint64_t cycles) {
  at(address, exception).executed += cycles;
}

void CycleProfile::waited(std::uint32_t address, int exception,
                          std::uint64_t cycles) {
  at(address, exception).waited += cycles;
}

void CycleProfile::take_back(std::uint32_t address, int exception,
                             std::uint64_t cycles) {
  Counts &c = at(address, exception);
  // Stops at zero, as an unsigned counter would wrap: taking 8 back from 5 leaves 0.
  c.executed -= std::min(c.executed, cycles);
}

void CycleProfile::entry_and_return(int exception, std::uint64_t cycles) {
  slot(exception);
  frames_[static_cast<std::size_t>(exception)] += cycles;
}

void CycleProfile::block(std::uint32_t address, std::uint32_t size) {
  const std::uint32_t offset = address - flash_base_;
  if (offset >= flash_size_) {
    return;
  }
  // The arrays are made at the first block in flash, so a run that reports none does without them.
  if (block_runs_.empty()) {
    block_runs_.assign(flash_size_ / 2, 0);
    block_size_.assign(flash_size_ / 2, 0);
  }
  const std::size_t i = offset / 2;
  ++block_runs_[i];
  // The size is cut at the end of flash, then at what 16 bits hold. Blocks of different length can
  // start at one address; the longest is kept while the runs add up.
  const std::uint32_t fits = std::min(size, flash_size_ - offset);
  block_size_[i] = static_cast<std::uint16_t>(
      std::max<std::uint32_t>(block_size_[i], std::min(fits, 0xFFFFU)));
}

// Lists the blocks by rising address; empty if block() never saw one in flash.
std::vector<CycleProfile::BlockRuns> CycleProfile::blocks_run() const {
  std::vector<BlockRuns> out;
  for (std::size_t i = 0; i < block_runs_.size(); ++i) {
    if (block_runs_[i] != 0) {
      out.push_back({flash_base_ + static_cast<std::uint32_t>(2 * i),
                     block_size_[i], block_runs_[i]});
    }
  }
  return out;
}

// `function` must be spelled as readable() gives it, without arguments, and overloads are summed.
// Waits and code outside flash are not included; an exception never seen gives 0.
std::uint64_t CycleProfile::executed_in(const ElfImage &image,
                                        const std::string &function,
                                        int exception) const {
  if (exception < 0 || exception >= kExceptionCount ||
      slot_of_[static_cast<std::size_t>(exception)] < 0) {
    return 0;
  }
  const auto &counts = flash_[static_cast<std::size_t>(
      slot_of_[static_cast<std::size_t>(exception)])];
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    // The zero test comes first to spare the symbol lookup for code that did not run.
    if (counts[i].executed != 0 &&
        readable(image.function_at(
            flash_base_ + static_cast<std::uint32_t>(2 * i))) == function) {
      sum += counts[i].executed;
    }
  }
  return sum;
}

std::string CycleProfile::report(const ElfImage &image, double seconds,
                                 std::uint64_t core_hz) const {
  struct Line {
    std::uint64_t executed = 0, waited = 0;
    std::map<int, std::uint64_t> by_exception;
    std::uint64_t total() const {
      return executed + waited;
    }
  };
  std::map<std::string, Line> functions;
  std::map<int, std::map<std::string, std::uint64_t>> per_exception;
  std::map<int, std::uint64_t> exception_total;
  auto add = [&](std::uint32_t address, int exception, const Counts &c) {
    // Besides keeping idle code out of the tables, this ensures that every line has a total above
    // zero, which the percentages below divide by.
    if (c.executed == 0 && c.waited == 0) {
      return;
    }
    std::string name = image.function_at(address);
    // An address without a symbol gets a line of its own under its number, so its cycles still
    // show in the totals.
    if (name.empty()) {
      char text[24];
      std::snprintf(text, sizeof text, "0x%08X",
                    static_cast<unsigned>(address));
      name = text;
    } else {
      name = readable(name);
    }
    Line &l = functions[name];
    l.executed += c.executed;
    l.waited += c.waited;
    l.by_exception[exception] += c.executed + c.waited;
    per_exception[exception][name] += c.executed + c.waited;
    exception_total[exception] += c.executed + c.waited;
  };
  for (std::size_t s = 0; s < flash_.size(); ++s) {
    const int e = exception_of_slot_[s];
    for (std::size_t i = 0; i < flash_[s].size(); ++i) {
      add(flash_base_ + static_cast<std::uint32_t>(2 * i), e, flash_[s][i]);
    }
  }
  for (const auto &[key, c] : elsewhere_) {
    add(static_cast<std::uint32_t>(key), static_cast<int>(key >> 32), c);
  }
  for (int e = 0; e < kExceptionCount; ++e) {
    const std::uint64_t f = frames_[static_cast<std::size_t>(e)];
    if (f != 0) {
      // Shown like a function, and added before the totals are taken, so that the shares cover
      // these cycles too.
      Line &l = functions["(exception entry and return)"];
      l.executed += f;
      l.by_exception[e] += f;
      per_exception[e]["(exception entry and return)"] += f;
      exception_total[e] += f;
    }
  }
  std::uint64_t all_executed = 0, all_waited = 0;
  for (const auto &[name, l] : functions) {
    all_executed += l.executed;
    all_waited += l.waited;
  }
  const std::uint64_t total = all_executed + all_waited;

  std::string out;
  char text[256];
  std::snprintf(text, sizeof text,
                "# cycle profile of %s: %.3f s of bench time at %.0f MHz\n"
                "# %llu cycles: %llu executed, %llu waited (waits the bench "
                "jumped to their next event, counted where the core waited)\n",
                image.name().c_str(), seconds,
                static_cast<double>(core_hz) / 1e6,
                static_cast<unsigned long long>(total),
                static_cast<unsigned long long>(all_executed),
                static_cast<unsigned long long>(all_waited));
  out += text;
  out += "#\n#      cycles    share       waited  function"
         "                          ran for\n";
  // The pointers lead into `functions`, which must not change from here on.
  std::vector<std::pair<std::string, const Line *>> sorted;
  for (const auto &[name, l] : functions) {
    sorted.emplace_back(name, &l);
  }
  // Lines with equal totals stay in the name order of the map, so the same counts give the same
  // report.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto &a, const auto &b) {
                     return a.second->total() > b.second->total();
                   });
  for (const auto &[name, l] : sorted) {
    std::vector<std::pair<int, std::uint64_t>> contexts(l->by_exception.begin(),
                                                        l->by_exception.end());
    std::stable_sort(
        contexts.begin(), contexts.end(),
        [](const auto &a, const auto &b) { return a.second > b.second; });
    std::string ran_for;
    for (const auto &[e, c] : contexts) {
      char part[64];
      // The share is of this function's cycles, not of the run: 75 of its 300 cycles in one
      // context print as 25 %.
      std::snprintf(part, sizeof part, "%s%s %.0f %%",
                    ran_for.empty() ? "" : ", ", context_name(e).c_str(),
                    100.0 * static_cast<double>(c) /
                        static_cast<double>(l->total()));
      ran_for += part;
    }
    std::snprintf(text, sizeof text, "%13llu  %s %12llu  %-32s  %s\n",
                  static_cast<unsigned long long>(l->total()),
                  percent(l->total(), total).c_str(),
                  static_cast<unsigned long long>(l->waited), name.c_str(),
                  ran_for.c_str());
    out += text;
  }
  out += "#\n# per exception (thread: the code outside any handler)\n"
         "#      cycles    share  exception        top functions\n";
  std::vector<std::pair<int, std::uint64_t>> by_total(exception_total.begin(),
                                                      exception_total.end());
  std::stable_sort(
      by_total.begin(), by_total.end(),
      [](const auto &a, const auto &b) { return a.second > b.second; });
  // Here the shares change their base: the line's own is of the whole run, those of its functions
  // are of the cycles spent in this exception.
  for (const auto &[e, spent] : by_total) {
    std::vector<std::pair<std::string, std::uint64_t>> top(
        per_exception[e].begin(), per_exception[e].end());
    std::stable_sort(top.begin(), top.end(), [](const auto &a, const auto &b) {
      return a.second > b.second;
    });
    std::string names;
    // At most three names; entry and return can be one of them, as it was filed among the
    // functions.
    for (std::size_t i = 0; i < top.size() && i < 3; ++i) {
      char part[96];
      std::snprintf(part, sizeof part, "%s%s %.0f %%", i == 0 ? "" : ", ",
                    top[i].first.c_str(),
                    100.0 * static_cast<double>(top[i].second) /
                        static_cast<double>(spent));
      names += part;
    }
    std::snprintf(text, sizeof text, "%13llu  %s  %-15s  %s\n",
                  static_cast<unsigned long long>(spent),
                  percent(spent, total).c_str(), context_name(e).c_str(),
                  names.c_str());
    out += text;
  }
  return out;
}

} // namespace sim
