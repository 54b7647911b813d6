/*
 * Prices Thumb code from its encoding alone and works out where its data accesses go. decode_thumb
 * settles the length of an instruction, takes cycles and access count from decode16 or decode32,
 * and asks address16 or address32 for the place only when that count is not zero. cost_of_block
 * steps through a block with it, adds up the costs and files one entry per access in parallel
 * vectors. Register values are unknown here, so an address stays a base, an index, a shift and an
 * offset. Branches are priced without their pipeline refill.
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
  if ((h & 0xF800U) == 0x4800U) {
    return make(CM::kLoadStore); // LDR literal: flash
  }
  if ((h & 0xF000U) == 0x5000U || (h & 0xE000U) == 0x6000U ||
      (h & 0xF000U) == 0x8000U || (h & 0xF000U) == 0x9000U) {
    return make(CM::kLoadStore, 1);
  }
  if ((h & 0xFE00U) == 0xB400U || (h & 0xFE00U) == 0xBC00U) { // PUSH, POP
    // Bit 8 stands for LR in a PUSH and for PC in a POP, hence nine bits. PUSH {R4, R5, LR} is
    // 0xB530: three registers, so 4 cycles and 3 accesses.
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
    // Bit 13 would be SP, which these lists cannot hold, so it is left out of the count.
    const unsigned n = static_cast<unsigned>(std::popcount(h2 & 0xDFFFU));
    return make(1 + n, n);
  }
  // Load/store dual or exclusive, table branch.
  if ((h1 & 0xFE40U) == 0xE840U) {
    // The table branches share this space with the exclusives and must be picked out first. A
    // table addressed from PC lies beside the code, so it counts no data access.
    if ((h1 & 0xFFE0U) == 0xE8C0U && (h2 & 0xFFE0U) == 0xF000U) {
      return make(2 + 1, rn == 15 ? 0 : 1); // TBB/TBH
    }
    // P (bit 8) or W (bit 5) set means a dual access; with both clear it is an exclusive.
    if ((h1 & 0x0120U) != 0) {
      return make(1 + 2, rn == 15 ? 0 : 2); // LDRD/STRD
    }
    return make(CM::kLoadStore, 1); // LDREX/STREX
  }
  // Floating point and coprocessor.
  if ((h1 & 0xEC00U) == 0xEC00U) {
    const bool fp = (h2 & 0x0E00U) == 0x0A00U;
    if ((h1 & 0xFF30U) == 0xED00U || (h1 & 0xFF30U) == 0xED10U) {
      // VSTR/VLDR, single or double.
      const bool dbl = (h2 & 0x0100U) != 0;
      // A double moves two words, thus one more cycle and a second access.
      return make(dbl ? 3 : 2, rn == 15 ? 0 : (dbl ? 2 : 1));
    }
    if ((h1 & 0xFFE0U) == 0xEC40U) {
      return make(2); // VMOV between two core registers and a pair
    }
    // VLDR, VSTR and the register pair moves match this test as well, so they must have returned
    // before it.
    if ((h1 & 0xFE00U) == 0xEC00U) {
      // VLDM/VSTM, VPUSH/VPOP (EC.. and ED..): imm8 words.
      const unsigned n = h2 & 0xFFU;
      return make(1 + n, n);
    }
    if ((h1 & 0xFF00U) == 0xEE00U && fp && (h2 & 0x10U) == 0) {
      // The mask 0xB drops bit 6 of the halfword, which belongs to the destination register.
      // VDIV.F32 S0, S0, S1 starts with 0xEE80 and gives 8; an odd destination makes it 0xEEC0,
      // which gives 8 too.
      const unsigned opc1 = (h1 >> 4) & 0xBU;
      // VSQRT shares opcode 0xB with VMOV, VABS, VCVT and others; the two extra fields single it
      // out.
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
      // The special register written is not looked at, so an MSR to another one than PRIMASK sets
      // the flag too.
      i.masks = true;
      return i;
    }
    return make(1);
  }
  // Load/store single, with or without sign extension.
  if ((h1 & 0xFE00U) == 0xF800U) {
    const bool load = (h1 & 0x10U) != 0;
    const unsigned rt = h2 >> 12;
    // Rt = 15 in a byte or halfword load encodes a hint. With word size (bits 6:5 = 10) it is a
    // load into PC, which does access memory.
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

// Fills in the address half of `i` and leaves the cost as decoded.
InstructionInfo at(InstructionInfo i, unsigned base, std::int32_t offset,
                   bool write, unsigned index = InstructionInfo::kNoReg,
                   unsigned shift = 0) {
  i.addr_base = static_cast<std::uint8_t>(base);
  i.addr_index = static_cast<std::uint8_t>(index);
  i.addr_shift = static_cast<std::uint8_t>(shift);
  i.addr_offset = offset;
  i.write = write;
  return i;
}

// Where a 16-bit load or store goes.
InstructionInfo address16(InstructionInfo i, std::uint16_t h) {
  const unsigned rn = (h >> 3) & 7U;
  const auto imm5 = static_cast<std::int32_t>((h >> 6) & 31U);
  if ((h & 0xF000U) == 0x5000U) { // register offset: STR, STRH, STRB first
    return at(i, rn, 0, ((h >> 9) & 7U) < 3U, (h >> 6) & 7U);
  }
  if ((h & 0xF000U) == 0x6000U) {
    return at(i, rn, imm5 * 4, (h & 0x800U) == 0);
  }
  if ((h & 0xF000U) == 0x7000U) {
    return at(i, rn, imm5, (h & 0x800U) == 0);
  }
  if ((h & 0xF000U) == 0x8000U) {
    return at(i, rn, imm5 * 2, (h & 0x800U) == 0);
  }
  if ((h & 0xF000U) == 0x9000U) {
    return at(i, 13, static_cast<std::int32_t>(h & 0xFFU) * 4,
              (h & 0x800U) == 0);
  }
  if ((h & 0xFE00U) == 0xB400U) { // PUSH: full descending
    // The registers are stored upwards from the new SP: three of them begin at SP - 12.
    return at(i, 13, -4 * static_cast<std::int32_t>(i.accesses), true);
  }
  if ((h & 0xFE00U) == 0xBC00U) { // POP
    return at(i, 13, 0, false);
  }
  if ((h & 0xF000U) == 0xC000U) { // STM, LDM: increment after
    return at(i, (h >> 8) & 7U, 0, (h & 0x800U) == 0);
  }
  return i;
}

// Where a 32-bit load or store goes.
InstructionInfo address32(InstructionInfo i, std::uint16_t h1,
                          std::uint16_t h2) {
  const unsigned rn = h1 & 0xFU;
  const bool store = (h1 & 0x10U) == 0;
  const bool add = (h1 & 0x80U) != 0;
  const auto imm8x4 = static_cast<std::int32_t>(h2 & 0xFFU) * 4;
  const auto n = static_cast<std::int32_t>(i.accesses);
  if ((h1 & 0xFE40U) == 0xE800U) { // LDM, STM: DB when bits 8:7 are 10
    // A decrement-before list starts below its base: four registers begin at Rn - 16. `n` is the
    // access count from decode32, which must therefore run first.
    return at(i, rn, (h1 & 0x180U) == 0x100U ? -4 * n : 0, store);
  }
  if ((h1 & 0xFE40U) == 0xE840U) {
    if ((h1 & 0xFFE0U) == 0xE8C0U && (h2 & 0xFFE0U) == 0xF000U) {
      // TBH scales the index by 2, as its entries are halfwords; TBB uses it as it is.
      return at(i, rn, 0, false, h2 & 0xFU, (h2 & 0x10U) != 0 ? 1U : 0U);
    }
    if ((h1 & 0x0120U) != 0) { // LDRD, STRD: pre-indexed when P is set
      const bool pre = (h1 & 0x100U) != 0;
      return at(i, rn, pre ? (add ? imm8x4 : -imm8x4) : 0, store);
    }
    // LDREX, STREX (word: imm8 * 4); the byte and halfword forms: none.
    return at(i, rn, (h1 & 0xFFE0U) == 0xE840U ? imm8x4 : 0, store);
  }
  if ((h1 & 0xEC00U) == 0xEC00U) {
    if ((h1 & 0xFF30U) == 0xED00U || (h1 & 0xFF30U) == 0xED10U) { // VLDR
      return at(i, rn, add ? imm8x4 : -imm8x4, store);
    }
    if ((h1 & 0xFE00U) == 0xEC00U && (h1 & 0xFFE0U) != 0xEC40U) { // VLDM
      return at(i, rn, (h1 & 0x180U) == 0x100U ? -4 * n : 0, store);
    }
    return i;
  }
  if ((h1 & 0xFE00U) == 0xF800U) { // load/store single
    if ((h1 & 0x80U) != 0) {
      return at(i, rn, static_cast<std::int32_t>(h2 & 0xFFFU), store);
    }
    if ((h2 & 0x800U) != 0) { // imm8, pre-indexed when P is set
      const auto imm8 = static_cast<std::int32_t>(h2 & 0xFFU);
      // A post-indexed form accesses Rn itself and adds the offset afterwards, so the offset is
      // dropped. LDR R1, [R0, #-4] has 0x1C04 as its second halfword: P set, U clear, offset -4.
      const bool pre = (h2 & 0x400U) != 0;
      return at(i, rn, pre ? ((h2 & 0x200U) != 0 ? imm8 : -imm8) : 0, store);
    }
    return at(i, rn, 0, store, h2 & 0xFU, (h2 >> 4) & 3U);
  }
  return i;
}

} // namespace

InstructionInfo decode_thumb(std::uint16_t hw1, std::uint16_t hw2) {
  const unsigned top = hw1 >> 11;
  // Top five bits of 11101, 11110 or 11111 announce a second halfword; any other value is a
  // complete 16-bit instruction.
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
    return i.accesses != 0 ? address32(i, hw1, hw2) : i;
  }
  InstructionInfo i = decode16(hw1);
  if (i.accesses != 0) {
    i = address16(i, hw1);
  }
  if ((hw1 & 0xF000U) == 0xC000U) { // LDM, STM
    i.word_aligned = true;
    i.base = static_cast<std::uint8_t>((hw1 >> 8) & 7U);
  } else if ((hw1 & 0xF600U) == 0xB400U) { // PUSH, POP
    // The mask above ignores bits 11 and 8, so one test takes both PUSH and POP, with or without
    // LR or PC.
    i.word_aligned = true;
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
    // A 32-bit instruction cut off by the end of the block is decoded with 0 as its second half;
    // the loop then ends, as off moves past size.
    const std::uint16_t hw2 =
        off + 4 <= size
            ? static_cast<std::uint16_t>(code[off + 2] | (code[off + 3] << 8))
            : 0;
    const InstructionInfo i = decode_thumb(hw1, hw2);
    // Only the first one is kept, and the sums still run on over the rest of the block.
    if (i.undefined && b.undefined_at < 0) {
      b.undefined_at = static_cast<std::int32_t>(off);
    }
    // b.cycles must be raised after this loop, as it still holds the cost of the instructions
    // before this one. An LDM of three words met at cycle 10 files 10, 11 and 12, at 0, 4 and 8
    // bytes from its first address.
    for (unsigned a = 0; a < i.accesses; ++a) {
      b.access_cycles.push_back(static_cast<std::uint16_t>(b.cycles + a));
      b.access_pc.push_back(address + off);
      // The vectors share one index, so an access that needs no check still gets an entry,
      // kNoBase.
      const bool checked = i.word_aligned && i.base < 13;
      b.access_base.push_back(checked ? i.base : BlockCost::kNoBase);
      b.checks_alignment = b.checks_alignment || checked;
      b.access_place.push_back(
          {i.addr_base, i.addr_index, i.addr_shift, i.write,
           i.addr_offset + 4 * static_cast<std::int32_t>(a)});
      b.stores = b.stores || i.write;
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
