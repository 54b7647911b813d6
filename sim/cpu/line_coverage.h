// The image's line and function coverage as an lcov tracefile: the flash
// blocks a run executed (from the cycle profile) mapped onto the source
// lines and functions of the ELF's debugging information (elfutils'
// libdw), merged with what the file already holds, so that several runs
// add up; genhtml renders it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "cpu/cycle_profile.h"

namespace sim {

class ElfImage;

class LineCoverage {
public:
  struct Function {
    int line = 0;
    std::uint64_t count = 0;
  };
  struct File {
    std::map<int, std::uint64_t> lines;
    std::map<std::string, Function> functions;
  };

  // The lines and functions of the firmware's own sources (files on disk
  // outside /usr) in `elf_path`, counted from `runs`. Throws ImageError
  // when the file has no line table.
  static LineCoverage of(const std::string &elf_path, const ElfImage &image,
                         const std::vector<CycleProfile::BlockRuns> &runs);

  // Adds the counts of a tracefile's text; false with `error` on a line
  // it cannot read.
  bool merge(const std::string &tracefile, std::string &error);
  std::string tracefile() const;

  // Adds this run to the tracefile at `path` (created if missing), under a
  // lock, so runs at the same time add up; false with `error`.
  bool add_to(const std::string &path, std::string &error) const;

  const std::map<std::string, File> &files() const {
    return files_;
  }

private:
  std::map<std::string, File> files_;
};

} // namespace sim
