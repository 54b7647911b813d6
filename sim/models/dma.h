// DMA1: seven channels with counts, address increments, half-transfer,
// transfer-complete and transfer-error flags and their interrupt lines.
// Peripherals ask a channel for one transfer when their data is ready; the
// peripheral side of a transfer is a bus read of the peripheral's register,
// the memory side is host memory behind a bus address.
//
// Interrupt lines, in the order of the block table: channels 1 to 7.
#pragma once

#include <array>
#include <functional>
#include <vector>

#include "core/machine.h"
#include "core/peripheral.h"

namespace sim {

class Dma : public Peripheral {
public:
  static constexpr int kChannels = 7;

  explicit Dma(Machine &m) : machine_(m) {}
  void reset() override;
  void archive_state(StateArchive &a) override;
  std::uint32_t read(std::uint32_t offset, unsigned width) override;
  void write(std::uint32_t offset, std::uint32_t value,
             unsigned width) override;

  struct Served {
    bool transferred = false;
    bool last = false; // the count of the channel is exhausted
  };
  // Channel `channel` (1 to 7) serves one request now.
  Served request(int channel);

  std::uint32_t count(int channel) const {
    return ch(channel).cndtr;
  }
  bool enabled(int channel) const {
    return (ch(channel).ccr & 1U) != 0;
  }
  std::uint32_t flags(int channel) const {
    return (isr_ >> (4 * (channel - 1))) & 0xFU; // four flags a channel
  }
  std::uint64_t transfers(int channel) const {
    return ch(channel).transfers;
  }
  // Told of every item written to memory: channel, host location, value.
  void on_transfer(
      std::function<void(int, const volatile void *, std::uint32_t)> watcher) {
    watchers_.push_back(std::move(watcher));
  }

  struct Faults {
    // Every transfer fails with a transfer error.
    bool transfer_error = false;
    // A register that does not hold what is written (read-back checks).
    StuckBits stuck;
  };
  Faults &faults() {
    return faults_;
  }

private:
  struct Channel {
    std::uint32_t ccr = 0, cndtr = 0, cpar = 0, cmar = 0;
    std::uint32_t armed_count = 0; // count when enabled
    std::uint32_t done = 0;        // items moved since enabled
    bool half_reported = false;
    std::uint64_t transfers = 0;
  };
  Channel &ch(int channel) {
    return channels_[static_cast<std::size_t>(channel - 1)];
  }
  const Channel &ch(int channel) const {
    return channels_[static_cast<std::size_t>(channel - 1)];
  }
  // The channel whose registers hold `offset`, 0 for none; and which of
  // them it is.
  static int channel_at(std::uint32_t offset);
  static std::uint32_t channel_register(std::uint32_t offset);
  void set_flags(int channel, std::uint32_t bits);
  void refresh_irq(int channel);
  void error(int channel);

  Machine &machine_;
  std::array<Channel, kChannels> channels_{};
  std::uint32_t isr_ = 0;
  Faults faults_;
  StuckRegister stuck_;
  std::vector<std::function<void(int, const volatile void *, std::uint32_t)>>
      watchers_;
};

} // namespace sim
