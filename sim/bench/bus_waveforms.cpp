#include "bus_waveforms.h"

#include "core/state_archive.h"

#include <algorithm>

namespace sim {

void BusWaveforms::start() {
  chip_.spi1.add_listener(*this);
  chip_.usart2.add_listener(*this);
  chip_.i2c1.add_listener(*this);
  chip_.tim17.on_output_edges(
      [this](Time after, const GpTimer::Edge *edges, std::size_t n) {
        vcd_.forget_after(lines_.pwm, after);
        for (std::size_t i = 0; i < n; ++i) {
          vcd_.change(lines_.pwm, edges[i].level ? 1 : 0, edges[i].time);
        }
      });
}

void BusWaveforms::follow_pins(const Lines &lines) {
  lines_ = lines;
  // Outside a transfer the pins tell: released, pulled up, or held.
  for (int pin : {6, 7}) {
    const int id = pin == 6 ? lines_.scl : lines_.sda;
    chip_.gpiob.on_change(pin, [this, id](bool high) {
      if (!in_transfer_) {
        vcd_.change(id, high ? 1 : 0, chip_.machine.now());
        sda_told_ = -1;
      }
    });
  }
}

// Leading edges are the even ones; phase 0 puts the next bit out on the
// trailing edge, phase 1 on the leading one.
void BusWaveforms::frame_started(const SpiFrame &f) {
  if (!f.cpha) {
    vcd_.change(lines_.mosi, f.bit(0) ? 1 : 0, f.start);
  }
  for (unsigned j = 0; j < f.edges(); ++j) {
    const Time t = f.edge_time(j);
    const bool leading = j % 2 == 0;
    vcd_.change(lines_.sck, (leading != f.cpol) ? 1 : 0, t);
    const unsigned i = j / 2;
    if (f.cpha && leading) {
      vcd_.change(lines_.mosi, f.bit(i) ? 1 : 0, t);
    } else if (!f.cpha && !leading && i + 1 < f.bits) {
      vcd_.change(lines_.mosi, f.bit(i + 1) ? 1 : 0, t);
    }
  }
}

// A frame cut by disabling the SPI: the clock goes back to its idle level.
void BusWaveforms::frame_ended(const SpiFrame &f, unsigned edges_done) {
  if (edges_done == f.edges()) {
    return;
  }
  const Time now = chip_.machine.now();
  vcd_.forget_after(lines_.sck, now);
  vcd_.forget_after(lines_.mosi, now);
  vcd_.change(lines_.sck, f.cpol ? 1 : 0, now);
}

void BusWaveforms::frame_sent(const UsartFrame &f) {
  for (unsigned k = 0; k < f.nbits; ++k) {
    vcd_.change(lines_.tx, f.bits[k] ? 1 : 0, f.bit_start(k));
  }
}

// Each bit: SCL falls, SDA takes the bit after SDADEL, SCL rises after the
// low period; the ninth bit is the receiver's acknowledge.
void BusWaveforms::i2c_byte(Time t, std::uint8_t byte) {
  if (!vcd_.writes(lines_.scl) && !vcd_.writes(lines_.sda)) {
    return; // the most changes of all, for nothing
  }
  const I2cMaster &m = chip_.i2c1;
  const Time bit = m.bit_time();
  const Time low = m.scl_low();
  const Time sda = std::min(m.sda_delay(), low / 2);
  for (unsigned k = 0; k < 9; ++k) {
    const Time b = t + k * bit;
    vcd_.change(lines_.scl, 0, b);
    if (k < 8) {
      set_sda((byte >> (7 - k)) & 1U, b + sda);
    }
    vcd_.change(lines_.scl, 1, b + low);
  }
  vcd_.change(lines_.scl, 0, t + 9 * bit);
  ack_sda_at_ = t + 8 * bit + sda;
}

// Within a transfer SDA's changes come in time order: a bit like the one
// before is not told again.
void BusWaveforms::set_sda(unsigned level, Time t) {
  if (static_cast<int>(level) != sda_told_) {
    vcd_.change(lines_.sda, level, t);
    sda_told_ = static_cast<int>(level);
  }
}

void BusWaveforms::started(Time t, std::uint8_t address_byte) {
  in_transfer_ = true;
  vcd_.change(lines_.scl, 1, t);
  set_sda(0, t);
  i2c_byte(t + chip_.i2c1.scl_high(), address_byte);
}

void BusWaveforms::byte_started(Time t, std::uint8_t byte) {
  i2c_byte(t, byte);
}

void BusWaveforms::acknowledged(bool ack) {
  set_sda(ack ? 0 : 1, ack_sda_at_);
}

void BusWaveforms::stop_started(Time t) {
  const I2cMaster &m = chip_.i2c1;
  const Time low = m.scl_low();
  vcd_.change(lines_.scl, 0, t);
  set_sda(0, t + std::min(m.sda_delay(), low / 2));
  vcd_.change(lines_.scl, 1, t + low);
  set_sda(1, t + m.bit_time());
}

void BusWaveforms::stopped(Time t) {
  (void)t;
  in_transfer_ = false;
}

void BusWaveforms::released(Time t) {
  in_transfer_ = false;
  vcd_.forget_after(lines_.scl, t);
  vcd_.forget_after(lines_.sda, t);
  vcd_.change(lines_.scl, 1, t);
  vcd_.change(lines_.sda, 1, t);
  sda_told_ = 1;
}

void BusWaveforms::archive_state(StateArchive &a) {
  a(in_transfer_, ack_sda_at_, sda_told_);
}

} // namespace sim
