#include "mcp23s08.h"

#include "core/state_archive.h"

#include <algorithm>
#include <iterator>

namespace sim {

namespace {
constexpr std::uint8_t kSeqopDisabled = 0x20;      // IOCON.SEQOP
constexpr std::uint8_t kReadOnly[] = {0x07, 0x08}; // INTF, INTCAP
} // namespace

Mcp23s08::Mcp23s08(Machine &m, const Wiring &wiring)
    : machine_(m), wiring_(wiring) {
  wiring_.cs_port->on_change(wiring_.cs_pin,
                             [this](bool high) { chip_select(high); });
  wiring_.bus_port->on_change(wiring_.sck_pin, [this](bool high) {
    if (high) {
      clock_rising(wiring_.bus_port->level(wiring_.si_pin), machine_.now());
    }
  });
  reset();
}

void Mcp23s08::reset() {
  regs_.fill(0);
  regs_[kIodir] = 0xFF;
  in_frame_ = false;
  frame_ = Frame{};
  shift_ = 0;
  address_ = 0;
  spi_frame_open_ = false;
  spi_edges_taken_ = 0;
}

void Mcp23s08::clear_counts() {
  frames_ = malformed_ = wrong_length_ = wrong_opcode_ = cut_ = stray_bits_ = 0;
}

void Mcp23s08::frame_started(const SpiFrame &frame) {
  spi_frame_ = frame;
  spi_frame_open_ = true;
  spi_edges_taken_ = 0;
}

void Mcp23s08::frame_ended(const SpiFrame &frame, unsigned edges_done) {
  (void)frame;
  take_edges(edges_done, kNever);
  spi_frame_open_ = false;
}

// An edge at the very time of a chip-select change came first: events at a
// time fire before the core's access at that time.
void Mcp23s08::take_edges(unsigned limit, Time until) {
  if (!spi_frame_open_) {
    return;
  }
  if (limit > spi_edges_taken_ && spi_frame_.edge_time(limit - 1) <= until) {
    // Every edge left is due (the times only grow): only the rising ones
    // count, and their times only where a byte completes.
    unsigned j = spi_edges_taken_;
    if (!spi_frame_.rising(j)) {
      ++j;
    }
    for (; j < limit; j += 2) {
      const bool completes = in_frame_ && frame_.extra_bits == 7;
      clock_rising(spi_frame_.mosi_at(j),
                   completes ? spi_frame_.edge_time(j) : Time{0});
    }
    spi_edges_taken_ = limit;
    return;
  }
  while (spi_edges_taken_ < limit &&
         spi_frame_.edge_time(spi_edges_taken_) <= until) {
    const unsigned j = spi_edges_taken_++;
    if (spi_frame_.rising(j)) {
      clock_rising(spi_frame_.mosi_at(j), spi_frame_.edge_time(j));
    }
  }
}

void Mcp23s08::chip_select(bool high) {
  take_edges(spi_frame_.edges(), machine_.now());
  if (!high) {
    // A falling edge always starts a new frame.
    in_frame_ = true;
    frame_ = Frame{};
    frame_.start = machine_.now();
    shift_ = 0;
    return;
  }
  if (!in_frame_) {
    return;
  }
  in_frame_ = false;
  frame_.end = machine_.now();
  ++frames_;
  if (frame_.cut()) {
    ++cut_;
  }
  if (frame_.wrong_opcode()) {
    ++wrong_opcode_;
  }
  if (frame_.wrong_length()) {
    ++wrong_length_;
  }
  if (!frame_.well_formed()) {
    ++malformed_;
  }
  for (const auto &l : frame_listeners_) {
    l(frame_);
  }
}

void Mcp23s08::clock_rising(bool bit, Time when) {
  if (!in_frame_) {
    ++stray_bits_;
    return;
  }
  shift_ = static_cast<std::uint8_t>((shift_ << 1) | (bit ? 1U : 0U));
  ++frame_.extra_bits;
  if (frame_.extra_bits == 8) {
    frame_.extra_bits = 0;
    byte_in(shift_, when);
    shift_ = 0;
  }
}

// Byte 0 is the opcode, byte 1 the register address; each further byte is
// written to the address, which then moves on (sequential mode, the
// power-on default) and wraps after the last register.
void Mcp23s08::byte_in(std::uint8_t b, Time when) {
  const unsigned index = frame_.length;
  if (index < frame_.bytes.size()) {
    frame_.bytes[index] = b;
  }
  frame_.length = index + 1;
  if (frame_.bytes[0] != kWriteOpcode) {
    return; // another device, or a read: nothing is latched
  }
  if (index == 1) {
    address_ = b;
    return;
  }
  if (index >= 2) {
    write_register(address_, b, when);
    if ((regs_[kIocon] & kSeqopDisabled) == 0) {
      address_ = address_ + 1 >= kRegisters ? 0 : address_ + 1;
    }
  }
}

void Mcp23s08::write_register(unsigned address, std::uint8_t value, Time when) {
  const bool read_only =
      std::any_of(std::begin(kReadOnly), std::end(kReadOnly),
                  [&](std::uint8_t ro) { return ro == address; });
  if (faults_.writes_ignored || address >= kRegisters || read_only) {
    return;
  }
  const std::uint8_t before = lit();
  // A write to the port goes to its output latch.
  regs_[address == kGpio ? kOlat : address] = value;
  notify_if_changed(before, when);
}

void Mcp23s08::notify_if_changed(std::uint8_t before, Time when) {
  const std::uint8_t now = lit();
  if (now == before) {
    return;
  }
  for (const auto &l : lit_listeners_) {
    l(now, when);
  }
}

void Mcp23s08::archive_state(StateArchive &a) {
  a(faults_, regs_, in_frame_, frame_, spi_frame_open_, spi_frame_,
    spi_edges_taken_, shift_, address_, frames_, malformed_, wrong_length_,
    wrong_opcode_, cut_, stray_bits_);
}

} // namespace sim
