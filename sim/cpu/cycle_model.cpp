/*
 * Prices Thumb code from its bit patterns alone, without running it. cost_of_block() walks a block
 * halfword by halfword and has decode_thumb() classify each instruction; that function picks the
 * 16-bit or 32-bit decoder and then adds length, floating-point use and alignment needs. The block
 * result sums the cycles and lists the data accesses in program order. Inside the decoders the
 * order of the tests matters, since several encoding groups overlap and the narrower one has to be
 * tried first. The refill of a taken branch is not included in these sums.
 */
#include "cycle_model.h"

#include <bit>

namespace sim {
namespace {

using CM = CycleModel;

InstructionInfo make(unsigned cycles, unsigned accesses = 0) {
  InstructionInfo i;
  i.cycles = static_cast<std::uint8_t>(cycles);
  i.accesses = static_cast<std::uint8_t>(accesses);
  return i;
}

InstructionInfo decode16(std::uint16_t h) {
  // The address is relative to the PC, so the word comes from flash and no data access is counted.
  if ((h & 0xF800U) == 0x4800U) {
    return make(CM::kLoadStore); // LDR literal: flash
  }
  if ((h & 0xF000U) == 0x5000U || (h & 0xE000U) == 0x6000U ||
      (h & 0xF000U) == 0x8000U || (h & 0xF000U) == 0x9000U) {
    return make(CM::kLoadStore, 1);
  }
  // Bit 8 stands for LR in PUSH and PC in POP, hence nine bits are counted. PUSH {r4, lr} is
  // 0xB510: two registers, 3 cycles, 2 accesses.
  if ((h & 0xFE00U) == 0xB400U || (h & 0xFE00U) == 0xBC00U) { // PUSH, POP
    const unsigned n = static_cast<unsigned>(std::popcount(h & 0x1FFU));
    return make(1 + n, n);
  }
  if ((h & 0xF000U) == 0xC000U) { // STM, LDM
    const unsigned n = static_cast<unsigned>(std::popcount(h & 0xFFU));
    return make(1 + n, n);
  }
  if ((h & 0xFFE0U) == 0xB660U) { // CPSIE, CPSID
    InstructionInfo i = make(CM::kAlu);
    i.masks = true;
    return i;
  }
  if ((h & 0xFF00U) == 0xDE00U) { // UDF
    InstructionInfo i = make(1);
    i.undefined = true;
    return i;
  }
  return make(CM::kAlu); // ALU, branches, CPS, IT, hints
}

InstructionInfo decode32(std::uint16_t h1, std::uint16_t h2) {
  const unsigned rn = h1 & 0xFU;
  // Load/store multiple (LDM, STM, PUSH.W, POP.W).
  if ((h1 & 0xFE40U) == 0xE800U) {
    const unsigned n = static_cast<unsigned>(std::popcount(h2 & 0xDFFFU));
    return make(1 + n, n);
  }
  // Load/store dual or exclusive, table branch.
  if ((h1 & 0xFE40U) == 0xE840U) {
    // Table branches share their prefix with the exclusives and must be picked out first. A table
    // addressed through the PC lies in flash and makes no counted access.
    if ((h1 & 0xFFE0U) == 0xE8C0U && (h2 & 0xFFE0U) == 0xF000U) {
      return make(2 + 1, rn == 15 ? 0 : 1); // TBB/TBH
    }
    // Either the pre-index or the write-back bit marks a dual transfer; with both clear the
    // encoding is an exclusive.
    if ((h1 & 0x0120U) != 0) {
      return make(1 + 2, rn == 15 ? 0 : 2); // LDRD/STRD
    }
    return make(CM::kLoadStore, 1); // LDREX/STREX
  }
  // Floating point and coprocessor.
  if ((h1 & 0xEC00U) == 0xEC00U) {
    const bool fp = (h2 & 0x0E00U) == 0x0A00U;
    // This test and the register-pair move below must precede the multiple-transfer test, whose
    // wider mask matches their encodings too.
    if ((h1 & 0xFF30U) == 0xED00U || (h1 & 0xFF30U) == 0xED10U) {
      // VSTR/VLDR, single or double.
      const bool dbl = (h2 & 0x0100U) != 0;
      return make(dbl ? 3 : 2, rn == 15 ? 0 : (dbl ? 2 : 1));
    }
    if ((h1 & 0xFFE0U) == 0xEC40U) {
      return make(2); // VMOV between two core registers and a pair
    }
    if ((h1 & 0xFE00U) == 0xEC00U) {
      // VLDM/VSTM, VPUSH/VPOP (EC.. and ED..): imm8 words.
      const unsigned n = h2 & 0xFFU;
      return make(1 + n, n);
    }
    if ((h1 & 0xFF00U) == 0xEE00U && fp && (h2 & 0x10U) == 0) {
      // The mask 0xB drops bit 2, which is the top bit of the destination register and not part of
      // the opcode. VDIV.F32 s0, s1, s2 starts with 0xEE80 and gives 8, the divide case.
      const unsigned opc1 = (h1 >> 4) & 0xBU;
      if (opc1 == 0x8U ||
          (opc1 == 0xBU && (h1 & 0xFU) == 1U && (h2 & 0xC0U) == 0xC0U)) {
        InstructionInfo i = make(CM::kFpDivide);
        i.fp_divide = true;
        return i;
      }
      if (opc1 == 0x0U || opc1 == 0x1U || opc1 == 0x9U || opc1 == 0xAU) {
        return make(CM::kFpMultiplyAdd);
      }
      return make(CM::kFpArith);
    }
    return make(CM::kFpArith); // VMOV/VMRS/VMSR and the rest
  }
  // Branches and miscellaneous control.
  if ((h1 & 0xF800U) == 0xF000U && (h2 & 0x8000U) != 0) {
    if ((h1 & 0xFFF0U) == 0xF7F0U && (h2 & 0xF000U) == 0xA000U) {
      InstructionInfo i = make(1);
      i.undefined = true;
      return i;
    }
    if (h1 == 0xF3BFU && (h2 & 0xFF00U) == 0x8F00U) {
      return make(CM::kBarrier);
    }
    if ((h1 & 0xFFF0U) == 0xF380U && (h2 & 0xD000U) == 0x8000U) {
      InstructionInfo i = make(1); // MSR
      i.masks = true;
      return i;
    }
    return make(1);
  }
  // Load/store single, with or without sign extension.
  if ((h1 & 0xFE00U) == 0xF800U) {
    const bool load = (h1 & 0x10U) != 0;
    const unsigned rt = h2 >> 12;
    // Loads into register 15 are hints for bytes and halfwords, but a word load there is a real
    // jump through memory and keeps its access.
    if (load && rt == 15 && (h1 & 0x60U) != 0x40U) {
      return make(1); // PLD/PLI hints: no access
    }
    return make(CM::kLoadStore, (load && rn == 15) ? 0 : 1);
  }
  if ((h1 & 0xFFF0U) == 0xFB90U || (h1 & 0xFFF0U) == 0xFBB0U) {
    InstructionInfo i = make(CM::kDivide);
    i.divide = true;
    return i;
  }
  if ((h1 & 0xFF80U) == 0xFB00U) {
    // MUL (Ra = PC) or MLA/MLS and the DSP multiplies.
    return make((h2 >> 12) == 15U ? CM::kAlu : CM::kMultiplyAdd);
  }
  return make(CM::kAlu); // data processing, long multiplies
}

} // namespace

InstructionInfo decode_thumb(std::uint16_t hw1, std::uint16_t hw2) {
  const unsigned top = hw1 >> 11;
  // The top five bits 11101, 11110 and 11111 announce a second halfword; other values are complete
  // 16-bit instructions.
  if (top == 0x1DU || top == 0x1EU || top == 0x1FU) {
    InstructionInfo i = decode32(hw1, hw2);
    i.bytes = 4;
    const bool coprocessor = (hw1 & 0xEC00U) == 0xEC00U;
    i.fp = coprocessor && (hw2 & 0x0E00U) == 0x0A00U;
    const bool tbb = (hw1 & 0xFFE0U) == 0xE8C0U && (hw2 & 0xFFE0U) == 0xF000U;
    i.word_aligned = (hw1 & 0xFE00U) == 0xE800U // LDM/STM, LDRD, LDREX
                         ? !tbb
                         : coprocessor && (hw1 & 0xEE00U) == 0xEC00U &&
                               (hw1 & 0xFFE0U) != 0xEC40U; // VLDR, VLDM
    i.base = static_cast<std::uint8_t>(hw1 & 0xFU);
    return i;
  }
  InstructionInfo i = decode16(hw1);
  if ((hw1 & 0xF000U) == 0xC000U) { // LDM, STM
    i.word_aligned = true;
    i.base = static_cast<std::uint8_t>((hw1 >> 8) & 7U);
  } else if ((hw1 & 0xF600U) == 0xB400U) { // PUSH, POP
    i.word_aligned = true;
    // PUSH and POP do not encode their base register; it is SP, number 13.
    i.base = 13;
  }
  return i;
}

BlockCost cost_of_block(std::uint32_t address, const std::uint8_t *code,
                        std::uint32_t size) {
  BlockCost b;
  b.address = address;
  b.size = size;
  std::uint32_t off = 0;
  while (off + 2 <= size) {
    const auto hw1 =
        static_cast<std::uint16_t>(code[off] | (code[off + 1] << 8));
    // A 32-bit instruction cut off by the end of the block is decoded with a zero second halfword,
    // so nothing beyond `size` is read.
    const std::uint16_t hw2 =
        off + 4 <= size
            ? static_cast<std::uint16_t>(code[off + 2] | (code[off + 3] << 8))
            : 0;
    const InstructionInfo i = decode_thumb(hw1, hw2);
    if (i.undefined && b.undefined_at < 0) {
      b.undefined_at = static_cast<std::int32_t>(off);
    }
    for (unsigned a = 0; a < i.accesses; ++a) {
      // Accesses of one instruction are one cycle apart, counted from its start. A PUSH of two
      // registers that begins at cycle 5 records 5 and 6, and the next instruction starts at 8.
      b.access_cycles.push_back(static_cast<std::uint16_t>(b.cycles + a));
      b.access_pc.push_back(address + off);
      // Bases 13 and 15, SP and PC, are recorded as kNoBase and do not ask for an alignment check.
      const bool checked = i.word_aligned && i.base < 13;
      b.access_base.push_back(checked ? i.base : BlockCost::kNoBase);
      b.checks_alignment = b.checks_alignment || checked;
    }
    b.cycles += i.cycles;
    b.divides += i.divide ? 1U : 0U;
    b.fp_divides += i.fp_divide ? 1U : 0U;
    b.masks = b.masks || i.masks;
    if (i.fp && b.fp_at < 0) {
      b.fp_at = static_cast<std::int32_t>(off);
      b.access_before_fp = !b.access_pc.empty();
    }
    ++b.instructions;
    off += i.bytes;
  }
  return b;
}

} // namespace sim
