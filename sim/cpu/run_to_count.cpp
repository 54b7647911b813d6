// Running the emulated core to an exact instruction count: whole blocks
// while they fit; the block that would pass the count is halted before it
// runs, then run to a temporary breakpoint on the instruction where the
// count is reached. Going back in time is a restore, then this.
#include <algorithm>
#include <bit>

#include <unicorn/unicorn.h>

#include "cpu/cortex_m.h"

namespace sim {
namespace {

// A 32-bit Thumb-2 instruction starts with 0b11101, 0b11110 or 0b11111.
bool wide(std::uint16_t first_half) {
  return (first_half & 0xF800U) >= 0xE800U;
}

// IT with its mask: the number of instructions it makes conditional.
unsigned it_length(std::uint16_t half) {
  if ((half & 0xFF00U) != 0xBF00U || (half & 0xFU) == 0) {
    return 0;
  }
  return 4U - static_cast<unsigned>(std::countr_zero(half & 0xFU));
}

} // namespace

bool CortexM::passes_count_limit(std::uint32_t address, std::uint32_t size) {
  if (ps_ >= time_limit_ps_) {
    return true;
  }
  if (address == count_exempt_address_ &&
      instructions_ == count_exempt_count_) {
    return false;
  }
  return instructions_ + block_at(address, size).instructions > count_limit_;
}

CortexM::Halt CortexM::run_with_limit(std::uint64_t count) {
  count_limit_ = count;
  try {
    const Halt h = run();
    count_limit_ = kNoCountLimit;
    return h;
  } catch (...) {
    count_limit_ = kNoCountLimit;
    throw;
  }
}

CortexM::Halt CortexM::run_to(std::uint64_t count, bool stop_at_breaks,
                              Time until) {
  if (until != kNever) {
    time_limit_ps_ = until * 1000U;
    try {
      const Halt h = run_to(count, stop_at_breaks);
      time_limit_ps_ = ~std::uint64_t{0};
      return h;
    } catch (...) {
      time_limit_ps_ = ~std::uint64_t{0};
      throw;
    }
  }
  while (instructions_ < count) {
    Halt h = run_with_limit(count);
    if (h == Halt::Reset || (h == Halt::Breakpoint && at_bkpt())) {
      return h; // a reset, or the firmware's own BKPT: the caller's
    }
    if (h == Halt::Breakpoint || h == Halt::Watch) {
      if (stop_at_breaks) {
        return h;
      }
      if (h == Halt::Breakpoint) {
        step_over_breakpoint();
      }
      continue;
    }
    if (instructions_ >= count) {
      break;
    }
    if (ps_ >= time_limit_ps_) {
      return Halt::Requested;
    }
    // Halted before a block that would pass the count: the instruction
    // where it is reached, counted from the block's start.
    const std::uint32_t start = pc();
    std::uint32_t at = start;
    unsigned in_it = 0; // instructions of an IT block still to come
    for (std::uint64_t k = count - instructions_; k > 0 || in_it > 0; --k) {
      std::uint16_t half = 0;
      (void)read_memory(at, &half, 2);
      at += wide(half) ? 4U : 2U;
      if (in_it > 0) {
        --in_it;
      } else if (it_length(half) > 0) {
        in_it = it_length(half);
      }
      if (k == 0) {
        ++k; // past the count, to the IT block's end
        ++count;
      }
    }
    const bool had_breakpoint =
        std::any_of(breakpoints_.begin(), breakpoints_.end(),
                    [&](const Breakpoint &b) { return b.address == at; });
    set_breakpoint(at);
    // The block was translated without the breakpoint's check.
    uc_ctl_remove_cache(uc_, start, at + 4U);
    count_exempt_address_ = start;
    count_exempt_count_ = instructions_;
    try {
      h = run_with_limit(count);
    } catch (...) {
      if (!had_breakpoint) {
        clear_breakpoint(at);
      }
      count_exempt_count_ = kNoCountLimit;
      throw;
    }
    if (!had_breakpoint) {
      clear_breakpoint(at);
    }
    count_exempt_count_ = kNoCountLimit;
    if (instructions_ == count) {
      return h == Halt::Watch && stop_at_breaks ? h : Halt::Step;
    }
    if (h == Halt::Breakpoint && !stop_at_breaks) {
      step_over_breakpoint();
    }
    // Elsewhere first (an exception taken before the block, a handler
    // that runs the same code): a break of the debugger's, or on again.
    if (stop_at_breaks &&
        (h == Halt::Watch || (h == Halt::Breakpoint && had_breakpoint) ||
         (h == Halt::Breakpoint && pc() != at))) {
      return h;
    }
  }
  return Halt::Step;
}

void CortexM::step_over_breakpoint() {
  resume_over_breakpoint();
}

CortexM::Halt CortexM::run_until(Time t) {
  time_limit_ps_ = t * 1000U;
  try {
    while (ps_ < time_limit_ps_) {
      const Halt h = run_with_limit(kNoCountLimit - 1);
      if (h == Halt::Requested) {
        break;
      }
      if (h == Halt::Breakpoint) {
        step_over_breakpoint();
      }
    }
  } catch (...) {
    time_limit_ps_ = ~std::uint64_t{0};
    throw;
  }
  time_limit_ps_ = ~std::uint64_t{0};
  return Halt::Step;
}

} // namespace sim
