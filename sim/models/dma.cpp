/*
 * Serves peripheral requests one item at a time and emulates the register block that programs
 * them. A write to CCR that turns EN on arms a channel; each request() then copies one item from
 * the bus to host memory, advances the channel's progress and raises flags. The flags of all
 * channels share isr_, and a change to them or to a channel's enable bits goes through
 * refresh_irq() so that the interrupt line follows. Addresses and count must be programmed before
 * EN is set, because they are locked afterwards.
 */
#include "dma.h"

#include "core/state_archive.h"

#include <cstring>

#include "core/address_map.h"
#include "stm32f334x8_regs.h"

namespace sim {
namespace {

using Regs = DMA_TypeDef;
using ChannelRegs = DMA_Channel_TypeDef;
// Where the channels' registers sit in the block.
constexpr std::uint32_t kChannel1 = DMA1_Channel1_BASE - DMA1_BASE;
constexpr std::uint32_t kChannelStride =
    DMA1_Channel2_BASE - DMA1_Channel1_BASE;
// The offset arithmetic below assumes evenly spaced channels, so channel 7 must lie six strides
// after channel 1.
static_assert(DMA1_Channel7_BASE - DMA1_Channel1_BASE == 6 * kChannelStride);
// Each channel's four flags in ISR and IFCR, channel 1 lowest.
constexpr unsigned kFlagBits = DMA_ISR_GIF2_Pos - DMA_ISR_GIF1_Pos;
constexpr std::uint32_t kChannelFlags =
    DMA_ISR_GIF1 | DMA_ISR_TCIF1 | DMA_ISR_HTIF1 | DMA_ISR_TEIF1;
// Every bit up to and including MEM2MEM, the highest one kept; anything above it reads back as
// zero.
constexpr std::uint32_t kCcrWritable = (DMA_CCR_MEM2MEM_Msk << 1) - 1U;

unsigned size_of(std::uint32_t field) {
  return 1U << (field & 3U); // 00 byte, 01 half-word, 10 word
}

} // namespace

// Dividing the distance from channel 1 by the stride gives the channel. With channel 1 at 0x08 and
// a stride of 0x14, offset 0x1E rounds down to 0x1C, and (0x1C - 0x08) / 0x14 + 1 is channel 2.
// Offsets outside the channels or in a gap between them give 0.
int Dma::channel_at(std::uint32_t offset) {
  const std::uint32_t word = offset & ~3U;
  if (word < kChannel1 || word >= kChannel1 + kChannels * kChannelStride ||
      (word - kChannel1) % kChannelStride >= sizeof(ChannelRegs)) {
    return 0;
  }
  return static_cast<int>((word - kChannel1) / kChannelStride) + 1;
}

std::uint32_t Dma::channel_register(std::uint32_t offset) {
  return ((offset & ~3U) - kChannel1) % kChannelStride;
}

// Faults and watchers survive a reset; the transfer totals do not.
void Dma::reset() {
  channels_ = {};
  isr_ = 0;
  stuck_.reset();
}

// The global flag accompanies any other flag. Transfer complete on channel 3 is 0x2, becomes 0x3
// with GIF, and lands in isr_ as 0x300.
void Dma::set_flags(int channel, std::uint32_t bits) {
  isr_ |= (bits | DMA_ISR_GIF1) << (kFlagBits * (channel - 1));
  refresh_irq(channel);
}

// The line is a level worked out afresh from flags and enables, so it must be called after either
// changes.
void Dma::refresh_irq(int channel) {
  const std::uint32_t f = flags(channel);
  const std::uint32_t ccr = ch(channel).ccr;
  const bool on = ((f & DMA_ISR_TCIF1) != 0 && (ccr & DMA_CCR_TCIE) != 0) ||
                  ((f & DMA_ISR_HTIF1) != 0 && (ccr & DMA_CCR_HTIE) != 0) ||
                  ((f & DMA_ISR_TEIF1) != 0 && (ccr & DMA_CCR_TEIE) != 0);
  set_irq(static_cast<std::size_t>(channel - 1), on);
}

// A transfer error disables the channel, as the hardware does.
void Dma::error(int channel) {
  ch(channel).ccr &= ~DMA_CCR_EN;
  set_flags(channel, DMA_ISR_TEIF1);
}

// A disabled or exhausted channel ignores the request and returns a Served with both fields false.
Dma::Served Dma::request(int channel) {
  Channel &c = ch(channel);
  Served s;
  if ((c.ccr & DMA_CCR_EN) == 0 || c.cndtr == 0) {
    return s;
  }
  if (faults_.transfer_error || (c.ccr & DMA_CCR_DIR) != 0) {
    // Only peripheral-to-memory transfers are served by this model.
    error(channel);
    return s;
  }
  const unsigned psize =
      size_of((c.ccr & DMA_CCR_PSIZE_Msk) >> DMA_CCR_PSIZE_Pos);
  const unsigned msize =
      size_of((c.ccr & DMA_CCR_MSIZE_Msk) >> DMA_CCR_MSIZE_Pos);
  // Addresses come from the items done, not from a moving pointer, so CPAR and CMAR keep their
  // programmed values and a circular restart only has to zero the progress.
  const std::uint32_t src =
      c.cpar + ((c.ccr & DMA_CCR_PINC) != 0 ? c.done * psize : 0U);
  const std::uint32_t dst =
      c.cmar + ((c.ccr & DMA_CCR_MINC) != 0 ? c.done * msize : 0U);
  void *memory = memory_host_address(dst, msize);
  std::uint32_t item = 0;
  // The destination is checked first: a bad memory address fails without reading the peripheral,
  // where a read can have side effects.
  if (memory == nullptr || !machine_.dma_read(src, psize, item)) {
    error(channel);
    return s;
  }
  // Keeps the low psize bytes, 0xFFFF for a half-word. A word is excluded because shifting a
  // 32-bit value by 32 is undefined.
  if (psize < 4) {
    item &= (1U << (8 * psize)) - 1U;
  }
  std::memcpy(memory, &item, msize); // the host is little-endian, as the bus
  for (const auto &w : watchers_) {
    w(channel, memory, item);
  }
  ++c.done;
  ++c.transfers;
  c.cndtr = c.cndtr - 1;
  s.transferred = true;

  std::uint32_t raised = 0;
  // A one-item transfer is both half and whole: both flags rise together.
  if (!c.half_reported && 2 * c.done >= c.armed_count) {
    c.half_reported = true;
    raised |= DMA_ISR_HTIF1;
  }
  if (c.cndtr == 0) {
    raised |= DMA_ISR_TCIF1;
    s.last = true;
    // Circular mode reloads the count at once and stays armed, yet the caller still sees last.
    // Otherwise the count stays 0 with EN set, and further requests are ignored until the channel
    // is disabled, reloaded and enabled again.
    if ((c.ccr & DMA_CCR_CIRC) != 0) {
      c.cndtr = c.armed_count;
      c.done = 0;
      c.half_reported = false;
    }
  }
  if (raised != 0) {
    set_flags(channel, raised);
  }
  return s;
}

std::uint32_t Dma::read(std::uint32_t offset, unsigned width) {
  std::uint32_t v = 0;
  const int n = channel_at(offset);
  if ((offset & ~3U) == offsetof(Regs, ISR)) {
    v = isr_;
  } else if ((offset & ~3U) == offsetof(Regs, IFCR)) {
    v = 0; // write-only
  } else if (n != 0) {
    const Channel &c = ch(n);
    switch (channel_register(offset)) {
    case offsetof(ChannelRegs, CCR):
      v = c.ccr;
      break;
    case offsetof(ChannelRegs, CNDTR):
      v = c.cndtr;
      break;
    case offsetof(ChannelRegs, CPAR):
      v = c.cpar;
      break;
    default:
      v = c.cmar;
      break;
    }
  } else {
    unmodelled(offset, "read");
  }
  return extract_read(stuck_.read(faults_.stuck, offset, v), offset, width);
}

void Dma::write(std::uint32_t offset, std::uint32_t value, unsigned width) {
  stuck_.wrote(faults_.stuck, offset);
  const std::uint32_t word = offset & ~3U;
  if (word == offsetof(Regs, ISR)) {
    return; // read-only
  }
  if (word == offsetof(Regs, IFCR)) {
    // Merging into zero leaves the bytes outside a narrow write at 0, so they clear nothing.
    const std::uint32_t v = merge_write(0, offset, value, width);
    for (int n = 1; n <= kChannels; ++n) {
      const unsigned shift = kFlagBits * static_cast<unsigned>(n - 1);
      std::uint32_t clear = (v >> shift) & kChannelFlags;
      if ((clear & DMA_ISR_GIF1) != 0) {
        clear = kChannelFlags;
      }
      if (clear == 0) {
        continue;
      }
      isr_ &= ~(clear << shift);
      // The global flag stays while any other flag of the channel does.
      if ((flags(n) & (DMA_ISR_TCIF1 | DMA_ISR_HTIF1 | DMA_ISR_TEIF1)) == 0) {
        isr_ &= ~(DMA_ISR_GIF1 << shift);
      }
      refresh_irq(n);
    }
    return;
  }
  const int n = channel_at(offset);
  if (n == 0) {
    unmodelled(offset, "write");
  }
  Channel &c = ch(n);
  const bool was_enabled = (c.ccr & DMA_CCR_EN) != 0;
  switch (channel_register(offset)) {
  case offsetof(ChannelRegs, CCR): {
    const std::uint32_t v =
        merge_write(c.ccr, offset, value, width) & kCcrWritable;
    // Only a 0 to 1 change of EN restarts progress; rewriting CCR on a running channel, say to
    // change an interrupt enable, must not lose its place.
    if (!was_enabled && (v & DMA_CCR_EN) != 0) {
      c.armed_count = c.cndtr;
      c.done = 0;
      c.half_reported = false;
    }
    c.ccr = v;
    // An interrupt enabled while its flag is already set raises the line immediately.
    refresh_irq(n);
    break;
  }
  // The count and addresses are locked while the channel is enabled.
  case offsetof(ChannelRegs, CNDTR):
    if (!was_enabled) {
      c.cndtr = merge_write(c.cndtr, offset, value, width) & DMA_CNDTR_NDT_Msk;
    }
    break;
  case offsetof(ChannelRegs, CPAR):
    if (!was_enabled) {
      c.cpar = merge_write(c.cpar, offset, value, width);
    }
    break;
  default:
    if (!was_enabled) {
      c.cmar = merge_write(c.cmar, offset, value, width);
    }
    break;
  }
}

void Dma::archive_state(StateArchive &a) {
  a(channels_, isr_, faults_, stuck_);
}

} // namespace sim
