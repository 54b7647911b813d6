// Where the emulated core's cycles go: per piece of code (a translated
// block's start) and per exception it ran for, symbolised into functions
// from the ELF at the end of the run.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace sim {

class ElfImage;

class CycleProfile {
public:
  CycleProfile(std::uint32_t flash_base, std::uint32_t flash_size);

  // Cycles the code at `address` took while `exception` (0: thread mode)
  // ran; `waited` for the ones the core spent in a wait that the bench
  // jumped to its next event. take_back() returns what a halt left unrun.
  void executed(std::uint32_t address, int exception, std::uint64_t cycles);
  void waited(std::uint32_t address, int exception, std::uint64_t cycles);
  void take_back(std::uint32_t address, int exception, std::uint64_t cycles);
  // Stacking and unstacking of an exception's frame.
  void entry_and_return(int exception, std::uint64_t cycles);
  // A translated block of `size` bytes at `address` began to run (line
  // coverage). Flash only.
  void block(std::uint32_t address, std::uint32_t size);

  // Every flash block that ran, with how many times.
  struct BlockRuns {
    std::uint32_t address;
    std::uint32_t size;
    std::uint64_t runs;
  };
  std::vector<BlockRuns> blocks_run() const;

  // Cycles executed (waits excluded) in `function` (its readable name)
  // while `exception` ran.
  std::uint64_t executed_in(const ElfImage &image, const std::string &function,
                            int exception) const;

  // The report: functions sorted by cycles with their share of the run and
  // the exceptions they ran for, then the exceptions with their top
  // functions.
  std::string report(const ElfImage &image, double seconds,
                     std::uint64_t core_hz) const;

private:
  struct Counts {
    std::uint64_t executed = 0;
    std::uint64_t waited = 0;
  };
  Counts &at(std::uint32_t address, int exception);
  int slot(int exception);

  std::uint32_t flash_base_, flash_size_;
  std::vector<int> exception_of_slot_;     // slot -> exception number
  std::vector<std::int8_t> slot_of_;       // exception number -> slot
  std::vector<std::vector<Counts>> flash_; // per slot, per halfword
  std::unordered_map<std::uint64_t, Counts> elsewhere_;
  std::vector<std::uint64_t> frames_; // entry and return, per exception
  // Per flash halfword where a block starts: its runs and its size.
  std::vector<std::uint64_t> block_runs_;
  std::vector<std::uint16_t> block_size_;
};

} // namespace sim
