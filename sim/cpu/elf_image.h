// The flashed image as the chip holds it: flash and SRAM contents placed
// from the ELF's program headers at their load addresses, and the symbols
// the bench reads the firmware's state through.
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace sim {

// A file that cannot be run as the board's image; one line, for the user.
struct ImageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct MemoryLayout {
  std::uint32_t flash_base = 0x08000000U;
  std::uint32_t flash_size = 64U * 1024U;
  std::uint32_t sram_base = 0x20000000U;
  std::uint32_t sram_size = 12U * 1024U;
};

// The largest file taken as an image: 64 KB of flash with its symbols and
// debugging sections is a few MiB; anything far beyond is not one.
constexpr std::uint64_t kMaxImageFileBytes = 64ULL << 20;

class ElfImage {
public:
  // Reads and checks an ELF file (32-bit little-endian ARM executable whose
  // loadable segments all lie in flash or SRAM, with a vector table at the
  // start of flash). Throws ImageError, before reading, for what is not a
  // regular file of at most kMaxImageFileBytes.
  static ElfImage load(const std::string &path,
                       const MemoryLayout &layout = MemoryLayout{});
  // The same from bytes already in memory (test images).
  static ElfImage parse(const std::vector<std::uint8_t> &file,
                        const std::string &name,
                        const MemoryLayout &layout = MemoryLayout{});

  // Flash programmed with `bytes` from its start, no symbols (test images
  // of a few instructions). Throws ImageError without a vector table.
  static ElfImage from_flash(const std::vector<std::uint8_t> &bytes,
                             const std::string &name,
                             const MemoryLayout &layout = MemoryLayout{});

  const MemoryLayout &layout() const {
    return layout_;
  }
  // Flash as programmed (erased bytes read 0xFF).
  const std::vector<std::uint8_t> &flash() const {
    return flash_;
  }
  // Bytes that a loadable segment places directly in SRAM (none for an
  // image built to boot from flash: its C run-time copies .data).
  struct SramChunk {
    std::uint32_t address;
    std::vector<std::uint8_t> bytes;
  };
  const std::vector<SramChunk> &sram_chunks() const {
    return sram_chunks_;
  }

  std::uint32_t initial_sp() const;
  std::uint32_t reset_vector() const;

  // Address of a symbol (Thumb bit cleared for functions), or 0.
  std::uint32_t symbol(const std::string &name) const;
  // Size of a symbol, or 0.
  std::uint32_t symbol_size(const std::string &name) const;
  // The function whose body holds `address`, or "" (for reports).
  std::string function_at(std::uint32_t address) const;

  const std::string &name() const {
    return name_;
  }

private:
  void check_vector_table() const;
  struct Symbol {
    std::uint32_t address;
    std::uint32_t size;
    bool function;
  };
  std::string name_;
  MemoryLayout layout_;
  std::vector<std::uint8_t> flash_;
  std::vector<SramChunk> sram_chunks_;
  std::map<std::string, Symbol> symbols_;
  std::map<std::uint32_t, std::string> functions_;
};

} // namespace sim
