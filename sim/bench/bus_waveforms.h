// The bus lines of a waveform trace, synthesised from the transactions the
// models report: SPI SCK and MOSI edge by edge, the USART's TX bit by bit,
// I2C's SCL and SDA bit by bit (START, address and R/W, acknowledge, data,
// STOP; SDA changing while SCL is low), and the PWM output a batch of
// periods ahead. Used only while a trace is written.
#pragma once

#include "chip/chip.h"
#include "trace.h"

namespace sim {

class StateArchive;

class BusWaveforms : public SpiListener,
                     public UsartListener,
                     public I2cListener {
public:
  struct Lines {
    int sck, mosi, tx, scl, sda, pwm;
  };
  BusWaveforms(Chip &chip, VcdTrace &vcd) : chip_(chip), vcd_(vcd) {}
  // SCL and SDA are traced from here alone (their pins change only at
  // START and STOP): the pins outside a transfer.
  void follow_pins(const Lines &lines);
  // Listens to the models from now on.
  void start();

  void frame_started(const SpiFrame &frame) override;
  void frame_ended(const SpiFrame &frame, unsigned edges_done) override;
  void frame_sent(const UsartFrame &frame) override;
  void started(Time t, std::uint8_t address_byte) override;
  void byte_started(Time t, std::uint8_t byte) override;
  void acknowledged(bool ack) override;
  void stop_started(Time t) override;
  void stopped(Time t) override;
  void released(Time t) override;

  void archive_state(StateArchive &a);

private:
  void i2c_byte(Time t, std::uint8_t byte);
  void set_sda(unsigned level, Time t);

  Chip &chip_;
  VcdTrace &vcd_;
  Lines lines_{-1, -1, -1, -1, -1, -1};
  bool in_transfer_ = false;
  Time ack_sda_at_ = 0;
  int sda_told_ = -1; // the last level given, -1: not known
};

} // namespace sim
