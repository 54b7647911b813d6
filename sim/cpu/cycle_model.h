// Core cycles of the Cortex-M4F at zero flash wait states, per instruction
// class, and the cost of a straight run of Thumb code (one translated block).
#pragma once

#include <cstdint>
#include <vector>

namespace sim {

struct CycleModel {
  static constexpr unsigned kAlu = 1;           // data processing, MUL, IT
  static constexpr unsigned kLoadStore = 2;     // LDR/STR (any width)
  static constexpr unsigned kMultiplyAdd = 2;   // MLA, MLS
  static constexpr unsigned kDivide = 12;       // SDIV/UDIV, the slowest case
  static constexpr unsigned kFpArith = 1;       // VADD, VMUL, VCVT, VMOV...
  static constexpr unsigned kFpMultiplyAdd = 3; // VMLA, VFMA and negated
  static constexpr unsigned kFpDivide = 14;     // VDIV.F32, VSQRT.F32
  static constexpr unsigned kBarrier = 4;       // DSB, DMB, ISB
  // A taken branch refills the pipeline: 2 more than the one of its issue.
  static constexpr unsigned kBranchRefill = 2;
  // Exception entry and return, integer frame; the FP context adds its own.
  static constexpr unsigned kEntry = 12;
  static constexpr unsigned kExit = 10;
  static constexpr unsigned kFpContext = 17;
};

// What one instruction costs and does to the bus, from its encoding.
struct InstructionInfo {
  std::uint8_t bytes = 2;    // 2 or 4
  std::uint8_t cycles = 1;   // before any branch refill
  std::uint8_t accesses = 0; // data accesses that may leave flash
  bool undefined = false;    // UDF, or no Cortex-M4F encoding
  bool divide = false;       // SDIV/UDIV
  bool fp_divide = false;    // VDIV/VSQRT
  bool masks = false;        // CPS or MSR: PRIMASK may change
  bool fp = false;           // coprocessor 10/11: needs CPACR's access
  bool word_aligned = false; // LDRD/STRD, LDM/STM, exclusives, VLDR...
  std::uint8_t base = 0;     // its base register
  // Where its data accesses go: the first at R[addr_base] (+ R[addr_index]
  // << addr_shift) + addr_offset, each next one 4 bytes on; stores or loads.
  static constexpr std::uint8_t kNoReg = 0xFF;
  std::uint8_t addr_base = kNoReg;
  std::uint8_t addr_index = kNoReg;
  std::uint8_t addr_shift = 0;
  std::int32_t addr_offset = 0;
  bool write = false;
};

InstructionInfo decode_thumb(std::uint16_t hw1, std::uint16_t hw2);

// A block of straight-line code: its cost and, for every data access it can
// make (in order), the cycles spent in the block before that access.
struct BlockCost {
  std::uint32_t address = 0;
  std::uint32_t size = 0;
  std::uint32_t instructions = 0;
  std::uint32_t cycles = 0;
  std::uint32_t divides = 0;
  std::uint32_t fp_divides = 0;
  // Holds a CPS or MSR: the core's PRIMASK is read after the block.
  bool masks = false;
  // Offset of the first floating-point instruction, or -1; whether a data
  // access comes before it (a store that may enable the FPU).
  std::int32_t fp_at = -1;
  bool access_before_fp = false;
  // Per access: the base register of an instruction that needs a word
  // aligned address (LDRD, LDM...; SP-based ones left out), or kNoBase.
  std::vector<std::uint8_t> access_base;
  static constexpr std::uint8_t kNoBase = 0xFF;
  bool checks_alignment = false;
  std::vector<std::uint16_t> access_cycles;
  std::vector<std::uint32_t> access_pc;
  // Per access: its address from the registers as the instruction starts
  // (so that an access reported without its place in the block is placed).
  struct Place {
    std::uint8_t base = InstructionInfo::kNoReg;
    std::uint8_t index = InstructionInfo::kNoReg;
    std::uint8_t shift = 0;
    bool write = false;
    std::int32_t offset = 0;
  };
  std::vector<Place> access_place;
  // Holds a store: the loop it is in writes memory.
  bool stores = false;
  // Offset of the first undefined instruction, or -1.
  std::int32_t undefined_at = -1;
};

// `code` holds `size` bytes of Thumb code at `address`.
BlockCost cost_of_block(std::uint32_t address, const std::uint8_t *code,
                        std::uint32_t size);

} // namespace sim
