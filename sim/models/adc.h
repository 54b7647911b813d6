// ADC1 and the ADC1/ADC2 common registers: voltage regulator start-up,
// enable and ready flag, single regular conversions started by software,
// sampling and conversion time from the converter clock, end-of-conversion
// and overrun flags, DMA requests (one-shot or circular) and the interrupt
// line. Calibration completes without changing anything.
//
// The block holds ADC1 and, from its offset in the device's layout, the
// common registers of the ADC1/ADC2 pair. Interrupt line, in the block
// table: ADC1_2.
#pragma once

#include <array>
#include <functional>

#include "core/machine.h"
#include "core/peripheral.h"
#include "core/scheduler.h"

namespace sim {

class Rcc;
class Dma;

class Adc : public Peripheral {
public:
  Adc(Machine &m, Rcc &rcc, Dma &dma);
  void reset() override;
  void archive_state(StateArchive &a) override;
  std::uint32_t read(std::uint32_t offset, unsigned width) override;
  std::uint32_t peek(std::uint32_t offset, unsigned width) override;
  void write(std::uint32_t offset, std::uint32_t value,
             unsigned width) override;

  // The voltage on an input channel, asked at the end of each sampling.
  void connect_input(int channel, std::function<double()> volts) {
    inputs_[static_cast<std::size_t>(channel)] = std::move(volts);
  }
  static constexpr double kVref = 3.3;
  // 12-bit code of a voltage: 0 V and below give 0, kVref and above 4095.
  static std::uint32_t code_of(double volts);

  std::uint64_t conversions() const {
    return conversions_;
  }
  std::uint64_t overruns() const {
    return overruns_;
  }
  bool enabled() const {
    return aden_;
  }
  bool ready() const {
    return (isr_ & kReadyFlag) != 0;
  }

  static constexpr std::uint32_t kReadyFlag = 1U; // ISR ADRDY
  static constexpr Time kRegulatorStartup = 10 * kMicrosecond;
  static constexpr Time kEnableTime = 1 * kMicrosecond;
  static constexpr unsigned kCalibrationCycles = 116;

  struct Faults {
    // The converter never reports ready after being enabled.
    bool never_ready = false;
    // Conversions start but never end.
    bool conversions_hang = false;
    // A register that does not hold what is written (read-back checks).
    StuckBits stuck;
  };
  Faults &faults() {
    return faults_;
  }

private:
  std::uint64_t converter_hz() const;
  bool regulator_ready() const;
  // Sampling time of the channel in half converter cycles.
  unsigned sampling_half_cycles(unsigned channel) const;
  void start_conversion();
  void end_of_sampling();
  void end_of_conversion();
  void refresh_irq();
  void write_cr(std::uint32_t value);
  std::uint32_t take_data(); // a read of the data register

  Machine &machine_;
  Rcc &rcc_;
  Dma &dma_;
  Timer ready_timer_;
  Timer sampling_timer_;
  Timer conversion_timer_;
  Timer calibration_timer_;
  Faults faults_;
  StuckRegister stuck_;
  std::array<std::function<double()>, 19> inputs_{};

  std::uint32_t isr_ = 0, ier_ = 0, cfgr_ = 0, smpr1_ = 0, smpr2_ = 0;
  std::uint32_t tr1_ = 0, tr2_ = 0, tr3_ = 0;
  std::array<std::uint32_t, 4> sqr_{}, ofr_{}, jdr_{};
  std::uint32_t dr_ = 0, jsqr_ = 0, awd2cr_ = 0, awd3cr_ = 0, difsel_ = 0;
  std::uint32_t calfact_ = 0;
  std::uint32_t regulator_ = 0; // CR ADVREGEN[1:0]
  bool aden_ = false, adstart_ = false, adcal_ = false;
  Time regulator_on_at_ = kNever;
  std::uint32_t sampled_ = 0;
  bool dma_done_ = false; // one-shot DMA: the armed transfer is complete
  std::uint32_t common_ccr_ = 0;
  std::uint64_t conversions_ = 0;
  std::uint64_t overruns_ = 0;
};

} // namespace sim
