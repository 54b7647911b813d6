#include "dma.h"

#include <cstring>

#include "core/address_map.h"
#include "stm32f334x8_regs.h"

namespace sim {
namespace {

constexpr int kChannel1Irq = 11; // DMA1_Channel1_IRQn; channels follow

unsigned size_of(std::uint32_t field) {
  return 1U << (field & 3U); // 00 byte, 01 half-word, 10 word
}

} // namespace

void Dma::reset() {
  channels_ = {};
  isr_ = 0;
  stuck_.reset();
}

void Dma::offer_source(std::uint32_t bus_address,
                       std::function<std::uint32_t()> read) {
  sources_[bus_address] = std::move(read);
}

void Dma::set_flags(int channel, std::uint32_t bits) {
  isr_ |= (bits | DMA_ISR_GIF1) << (4 * (channel - 1));
  refresh_irq(channel);
}

void Dma::refresh_irq(int channel) {
  const std::uint32_t f = flags(channel);
  const std::uint32_t ccr = ch(channel).ccr;
  const bool on = ((f & DMA_ISR_TCIF1) != 0 && (ccr & DMA_CCR_TCIE) != 0) ||
                  ((f & DMA_ISR_HTIF1) != 0 && (ccr & DMA_CCR_HTIE) != 0) ||
                  ((f & DMA_ISR_TEIF1) != 0 && (ccr & DMA_CCR_TEIE) != 0);
  machine_.exceptions().set_line(kChannel1Irq + channel - 1, on);
}

// A transfer error disables the channel, as the hardware does.
void Dma::error(int channel) {
  ch(channel).ccr &= ~DMA_CCR_EN;
  set_flags(channel, DMA_ISR_TEIF1);
}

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
  const unsigned psize = size_of((c.ccr >> 8) & 3U);
  const unsigned msize = size_of((c.ccr >> 10) & 3U);
  const std::uint32_t src =
      c.cpar + ((c.ccr & DMA_CCR_PINC) != 0 ? c.done * psize : 0U);
  const std::uint32_t dst =
      c.cmar + ((c.ccr & DMA_CCR_MINC) != 0 ? c.done * msize : 0U);
  auto source = sources_.find(src);
  void *memory = memory_host_address(dst, msize);
  if (source == sources_.end() || memory == nullptr) {
    error(channel);
    return s;
  }
  std::uint32_t item = source->second();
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
  const std::uint32_t word = offset & ~3U;
  if (word == 0x00) {
    v = isr_;
  } else if (word == 0x04) {
    v = 0; // write-only
  } else if (word >= 0x08 && word < 0x08 + 20 * kChannels &&
             (word - 0x08) % 20 < 16) {
    const Channel &c = channels_[(word - 0x08) / 20];
    switch ((word - 0x08) % 20) {
    case 0:
      v = c.ccr;
      break;
    case 4:
      v = c.cndtr;
      break;
    case 8:
      v = c.cpar;
      break;
    default:
      v = c.cmar;
      break;
    }
  } else {
    machine_.bus_error(0x40020000U + offset, "read");
  }
  return extract_read(stuck_.read(faults_.stuck, offset, v), offset, width);
}

void Dma::write(std::uint32_t offset, std::uint32_t value, unsigned width) {
  stuck_.wrote(faults_.stuck, offset);
  const std::uint32_t word = offset & ~3U;
  if (word == 0x00) {
    return; // read-only
  }
  if (word == 0x04) {
    const std::uint32_t v = merge_write(0, offset, value, width);
    for (int n = 1; n <= kChannels; ++n) {
      std::uint32_t clear = (v >> (4 * (n - 1))) & 0xFU;
      if ((clear & DMA_ISR_GIF1) != 0) {
        clear = 0xFU;
      }
      if (clear == 0) {
        continue;
      }
      isr_ &= ~(clear << (4 * (n - 1)));
      // The global flag stays while any other flag of the channel does.
      if ((flags(n) & (DMA_ISR_TCIF1 | DMA_ISR_HTIF1 | DMA_ISR_TEIF1)) == 0) {
        isr_ &= ~(DMA_ISR_GIF1 << (4 * (n - 1)));
      }
      refresh_irq(n);
    }
    return;
  }
  if (!(word >= 0x08 && word < 0x08 + 20 * kChannels &&
        (word - 0x08) % 20 < 16)) {
    machine_.bus_error(0x40020000U + offset, "write");
  }
  const int n = static_cast<int>((word - 0x08) / 20) + 1;
  Channel &c = ch(n);
  const bool was_enabled = (c.ccr & DMA_CCR_EN) != 0;
  switch ((word - 0x08) % 20) {
  case 0: {
    const std::uint32_t v = merge_write(c.ccr, offset, value, width) & 0x7FFFU;
    if (!was_enabled && (v & DMA_CCR_EN) != 0) {
      c.armed_count = c.cndtr;
      c.done = 0;
      c.half_reported = false;
    }
    c.ccr = v;
    refresh_irq(n);
    break;
  }
  // The count and addresses are locked while the channel is enabled.
  case 4:
    if (!was_enabled) {
      c.cndtr = merge_write(c.cndtr, offset, value, width) & 0xFFFFU;
    }
    break;
  case 8:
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

} // namespace sim
