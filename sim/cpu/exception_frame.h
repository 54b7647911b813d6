// The architectural exception frame of the Cortex-M4F, built and taken
// apart by the host: Unicorn neither stacks on entry nor unstacks on return.
#pragma once

#include <array>
#include <cstdint>

namespace sim {

// EXC_RETURN values (ARMv7-M): bit 4 clear when the frame holds the FP
// context, bit 3 set for thread mode, bit 2 set for the process stack.
constexpr std::uint32_t kExcReturnHandler = 0xFFFFFFF1U;
constexpr std::uint32_t kExcReturnThreadMsp = 0xFFFFFFF9U;
constexpr std::uint32_t kExcReturnThreadPsp = 0xFFFFFFFDU;
constexpr std::uint32_t kExcReturnNoFp = 1U << 4;

constexpr bool exc_return_has_fp(std::uint32_t exc_return) {
  return (exc_return & kExcReturnNoFp) == 0;
}
constexpr bool is_exc_return(std::uint32_t value) {
  return (value & 0xFFFFFF00U) == 0xFFFFFF00U;
}

// Frame sizes: r0-r3, r12, lr, pc, xPSR; with FP, S0-S15, FPSCR, a
// reserved word.
constexpr std::uint32_t kBasicFrameWords = 8;
constexpr std::uint32_t kFpFrameWords = 26;

struct ExceptionFrame {
  std::array<std::uint32_t, 8> core{}; // r0 r1 r2 r3 r12 lr pc xpsr
  std::array<std::uint32_t, 16> s{};   // S0-S15
  std::uint32_t fpscr = 0;
  bool fp = false;

  std::uint32_t words() const {
    return fp ? kFpFrameWords : kBasicFrameWords;
  }
};

// xPSR bit 9 in the stacked value: the entry realigned SP to 8 bytes.
constexpr std::uint32_t kStackedAlignBit = 1U << 9;

// Stack pointer after pushing `frame_words` below `sp` with 8-byte
// alignment (CCR.STKALIGN), and whether a padding word was needed.
struct FramePlace {
  std::uint32_t sp;
  bool padded;
};
constexpr FramePlace place_frame(std::uint32_t sp, std::uint32_t frame_words) {
  const std::uint32_t below = sp - frame_words * 4U;
  return (below & 4U) != 0 ? FramePlace{below - 4U, true}
                           : FramePlace{below, false};
}

} // namespace sim
