#include "adc.h"

#include <cmath>

#include "dma.h"
#include "rcc.h"
#include "stm32f334x8_regs.h"

namespace sim {
namespace {

constexpr std::uint32_t kIsrMask = 0x7FFU;

constexpr std::uint32_t kRegulatorOn = 1U; // ADVREGEN[1:0] = 01

constexpr std::uint32_t kDataRegister = 0x50000040U;
constexpr int kIrq = 18; // ADC1_2_IRQn
constexpr int kDmaChannel = 1;

// Sampling times of SMPx in half cycles: 1.5, 2.5, 4.5, 7.5, 19.5, 61.5,
// 181.5, 601.5.
constexpr std::array<unsigned, 8> kSamplingHalfCycles = {3,  5,   9,   15,
                                                         39, 123, 363, 1203};
constexpr unsigned kConversionHalfCycles = 25; // 12.5 cycles at 12 bits

} // namespace

Adc::Adc(Machine &m, Rcc &rcc, Dma &dma)
    : machine_(m), rcc_(rcc), dma_(dma), ready_timer_(m.scheduler(),
                                                      [this] {
                                                        isr_ |= ADC_ISR_ADRDY;
                                                        refresh_irq();
                                                      }),
      sampling_timer_(m.scheduler(), [this] { end_of_sampling(); }),
      conversion_timer_(m.scheduler(), [this] { end_of_conversion(); }),
      calibration_timer_(m.scheduler(), [this] { adcal_ = false; }) {
  dma_.offer_source(kDataRegister, [this] { return take_data(); });
}

void Adc::reset() {
  ready_timer_.cancel();
  sampling_timer_.cancel();
  conversion_timer_.cancel();
  calibration_timer_.cancel();
  isr_ = ier_ = cfgr_ = smpr1_ = smpr2_ = 0;
  tr1_ = tr2_ = tr3_ = 0x0FFF0000U;
  sqr_ = {};
  ofr_ = {};
  jdr_ = {};
  dr_ = jsqr_ = awd2cr_ = awd3cr_ = difsel_ = calfact_ = 0;
  regulator_ = 0;
  aden_ = adstart_ = adcal_ = false;
  regulator_on_at_ = kNever;
  sampled_ = 0;
  dma_done_ = false;
  common_ccr_ = 0;
  conversions_ = overruns_ = 0;
  stuck_.reset();
}

std::uint32_t Adc::code_of(double volts) {
  if (!(volts > 0.0)) {
    return 0;
  }
  if (volts >= kVref) {
    return 4095;
  }
  return static_cast<std::uint32_t>(std::lround(volts / kVref * 4095.0));
}

std::uint64_t Adc::converter_hz() const {
  const unsigned ckmode = (common_ccr_ >> 16) & 3U;
  if (ckmode == 0) {
    return rcc_.adc12_hz();
  }
  return rcc_.hclk_hz() >> (ckmode == 1 ? 0 : ckmode == 2 ? 1 : 2);
}

bool Adc::regulator_ready() const {
  return regulator_on_at_ != kNever &&
         machine_.now() >= regulator_on_at_ + kRegulatorStartup;
}

unsigned Adc::sampling_half_cycles(unsigned channel) const {
  if (channel > 18) {
    return kSamplingHalfCycles[0];
  }
  const std::uint32_t smpr = channel < 10 ? smpr1_ : smpr2_;
  const unsigned shift = 3 * (channel < 10 ? channel : channel - 10);
  return kSamplingHalfCycles[(smpr >> shift) & 7U];
}

void Adc::start_conversion() {
  const std::uint64_t hz = converter_hz();
  if (hz == 0) {
    return; // no converter clock: the start never completes
  }
  adstart_ = true;
  // One-shot DMA requests resume with the new start.
  dma_done_ = false;
  if (faults_.conversions_hang) {
    return;
  }
  const unsigned channel = (sqr_[0] >> 6) & 0x1FU;
  const unsigned sampling = sampling_half_cycles(channel);
  sampling_timer_.arm_in(cycles(sampling, 2 * hz));
  conversion_timer_.arm_in(cycles(sampling + kConversionHalfCycles, 2 * hz));
}

void Adc::end_of_sampling() {
  const unsigned channel = (sqr_[0] >> 6) & 0x1FU;
  const auto &input = channel < inputs_.size() ? inputs_[channel] : nullptr;
  sampled_ = input ? code_of(input()) : 0U;
  isr_ |= ADC_ISR_EOSMP;
  refresh_irq();
}

void Adc::end_of_conversion() {
  ++conversions_;
  if ((isr_ & ADC_ISR_EOC) != 0) {
    // The previous result was never collected.
    ++overruns_;
    isr_ |= ADC_ISR_OVR;
    if ((cfgr_ & ADC_CFGR_OVRMOD) != 0) {
      dr_ = sampled_;
    }
  } else {
    dr_ = sampled_;
  }
  const std::uint32_t align = (cfgr_ >> 5) & 1U;
  if (align != 0) {
    dr_ = (dr_ << 4) & 0xFFFFU;
  }
  isr_ |= ADC_ISR_EOC | ADC_ISR_EOS;
  if ((cfgr_ & ADC_CFGR_CONT) != 0) {
    start_conversion();
  } else {
    adstart_ = false;
  }
  if ((cfgr_ & ADC_CFGR_DMAEN) != 0 && !dma_done_) {
    const Dma::Served s = dma_.request(kDmaChannel);
    if (s.last && (cfgr_ & ADC_CFGR_DMACFG) == 0) {
      dma_done_ = true;
    }
  }
  refresh_irq();
}

std::uint32_t Adc::take_data() {
  isr_ &= ~ADC_ISR_EOC;
  refresh_irq();
  return dr_;
}

void Adc::refresh_irq() {
  machine_.exceptions().set_line(kIrq, (isr_ & ier_ & kIsrMask) != 0);
}

std::uint32_t Adc::peek(std::uint32_t offset, unsigned width) {
  if ((offset & ~3U) == 0x40) {
    // EOC stays set.
    return extract_read(stuck_.read(faults_.stuck, offset, dr_), offset, width);
  }
  return read(offset, width);
}

std::uint32_t Adc::read(std::uint32_t offset, unsigned width) {
  std::uint32_t v = 0;
  const std::uint32_t word = offset & ~3U;
  switch (word) {
  case 0x00:
    v = isr_;
    break;
  case 0x04:
    v = ier_;
    break;
  case 0x08:
    v = (regulator_ << 28) | (aden_ ? ADC_CR_ADEN : 0U) |
        (adstart_ ? ADC_CR_ADSTART : 0U) | (adcal_ ? ADC_CR_ADCAL : 0U);
    break;
  case 0x0C:
    v = cfgr_;
    break;
  case 0x14:
    v = smpr1_;
    break;
  case 0x18:
    v = smpr2_;
    break;
  case 0x20:
    v = tr1_;
    break;
  case 0x24:
    v = tr2_;
    break;
  case 0x28:
    v = tr3_;
    break;
  case 0x30:
  case 0x34:
  case 0x38:
  case 0x3C:
    v = sqr_[(word - 0x30) / 4];
    break;
  case 0x40:
    v = take_data();
    break;
  case 0x4C:
    v = jsqr_;
    break;
  case 0x60:
  case 0x64:
  case 0x68:
  case 0x6C:
    v = ofr_[(word - 0x60) / 4];
    break;
  case 0x80:
  case 0x84:
  case 0x88:
  case 0x8C:
    v = jdr_[(word - 0x80) / 4];
    break;
  case 0xA0:
    v = awd2cr_;
    break;
  case 0xA4:
    v = awd3cr_;
    break;
  case 0xB0:
    v = difsel_;
    break;
  case 0xB4:
    v = calfact_;
    break;
  case 0x300:
    v = isr_ & kIsrMask; // common status: ADC1's flags, ADC2 idle
    break;
  case 0x308:
    v = common_ccr_;
    break;
  case 0x30C:
    v = 0;
    break;
  default:
    machine_.bus_error(0x50000000U + offset, "read");
  }
  return extract_read(stuck_.read(faults_.stuck, offset, v), offset, width);
}

void Adc::write(std::uint32_t offset, std::uint32_t value, unsigned width) {
  stuck_.wrote(faults_.stuck, offset);
  const std::uint32_t word = offset & ~3U;
  auto merged = [&](std::uint32_t old) {
    return merge_write(old, offset, value, width);
  };
  switch (word) {
  case 0x00:
    isr_ &= ~(merged(0) & kIsrMask); // write 1 to clear
    refresh_irq();
    break;
  case 0x04:
    ier_ = merged(ier_) & kIsrMask;
    refresh_irq();
    break;
  case 0x08: {
    const std::uint32_t v = merged(0);
    const std::uint32_t regulator = (v >> 28) & 3U;
    if (regulator != regulator_) {
      regulator_ = regulator;
      regulator_on_at_ = regulator == kRegulatorOn ? machine_.now() : kNever;
    }
    if ((v & ADC_CR_ADCAL) != 0 && !aden_ && converter_hz() != 0) {
      adcal_ = true;
      calibration_timer_.arm_in(cycles(kCalibrationCycles, converter_hz()));
    }
    if ((v & ADC_CR_ADEN) != 0 && !aden_) {
      aden_ = true;
      // Without its regulator or clock the converter never becomes ready.
      if (regulator_ready() && converter_hz() != 0 && !faults_.never_ready) {
        ready_timer_.arm_in(kEnableTime);
      }
    }
    if ((v & ADC_CR_ADDIS) != 0 && aden_) {
      aden_ = adstart_ = false;
      ready_timer_.cancel();
      sampling_timer_.cancel();
      conversion_timer_.cancel();
    }
    if ((v & ADC_CR_ADSTP) != 0 && adstart_) {
      adstart_ = false;
      sampling_timer_.cancel();
      conversion_timer_.cancel();
    }
    if ((v & ADC_CR_ADSTART) != 0 && aden_ && ready() && !adstart_) {
      start_conversion();
    }
    break;
  }
  case 0x0C:
    cfgr_ = merged(cfgr_) & 0x7FFFFFFBU;
    break;
  case 0x14:
    smpr1_ = merged(smpr1_) & 0x3FFFFFF8U;
    break;
  case 0x18:
    smpr2_ = merged(smpr2_) & 0x07FFFFFFU;
    break;
  case 0x20:
    tr1_ = merged(tr1_);
    break;
  case 0x24:
    tr2_ = merged(tr2_);
    break;
  case 0x28:
    tr3_ = merged(tr3_);
    break;
  case 0x30:
  case 0x34:
  case 0x38:
  case 0x3C: {
    std::uint32_t &r = sqr_[(word - 0x30) / 4];
    r = merged(r);
    break;
  }
  case 0x40:
    break; // read-only
  case 0x4C:
    jsqr_ = merged(jsqr_);
    break;
  case 0x60:
  case 0x64:
  case 0x68:
  case 0x6C: {
    std::uint32_t &r = ofr_[(word - 0x60) / 4];
    r = merged(r);
    break;
  }
  case 0x80:
  case 0x84:
  case 0x88:
  case 0x8C:
    break; // read-only
  case 0xA0:
    awd2cr_ = merged(awd2cr_);
    break;
  case 0xA4:
    awd3cr_ = merged(awd3cr_);
    break;
  case 0xB0:
    if (!aden_) {
      difsel_ = merged(difsel_) & 0x7FFFEU;
    }
    break;
  case 0xB4:
    calfact_ = merged(calfact_);
    break;
  case 0x300:
  case 0x30C:
    break; // read-only
  case 0x308:
    common_ccr_ = merged(common_ccr_);
    break;
  default:
    machine_.bus_error(0x50000000U + offset, "write");
  }
}

} // namespace sim
