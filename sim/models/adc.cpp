/*
 * Models the registers and timing of ADC1 and the common ADC12 registers on a simulated clock. A
 * write to CR goes through write_cr(), which handles regulator, calibration, enable, stop and
 * start. start_conversion() arms two timers: end_of_sampling() turns the input's voltage into
 * sampled_, then end_of_conversion() updates dr_, raises the flags, restarts or stops, and asks
 * for DMA. Only the first channel of the sequence is converted, at 12 bits; injected, offset and
 * watchdog settings are merely stored. After isr_ or ier_ changes, refresh_irq() brings the
 * interrupt line up to date.
 */
#include "adc.h"

#include "core/state_archive.h"

#include <cmath>
#include <string>

#include "dma.h"
#include "rcc.h"
#include "stm32f334x8_regs.h"

namespace sim {
namespace {

using Regs = ADC_TypeDef;
using CommonRegs = ADC_Common_TypeDef;
// The common registers' place in the block.
constexpr std::uint32_t kCommon = ADC12_COMMON_BASE - ADC1_BASE;

// The same bit positions serve ISR and IER, so one mask limits both.
constexpr std::uint32_t kIsrMask = ADC_ISR_ADRDY | ADC_ISR_EOSMP | ADC_ISR_EOC |
                                   ADC_ISR_EOS | ADC_ISR_OVR | ADC_ISR_JEOC |
                                   ADC_ISR_JEOS | ADC_ISR_AWD1 | ADC_ISR_AWD2 |
                                   ADC_ISR_AWD3 | ADC_ISR_JQOVF;
// Ties the constant in the class to the bit in the device header.
static_assert(Adc::kReadyFlag == ADC_ISR_ADRDY);

// ADVREGEN[1:0] of the reference manual (the SVD calls the high bit
// DEEPPWD): 10 off, 00 intermediate, 01 on.
constexpr std::uint32_t kRegulatorMask = ADC_CR_DEEPPWD | ADC_CR_ADVREGEN;
// regulator_ holds the two bits shifted down to bit 0: 0 is intermediate, 1 on, 2 off.
constexpr unsigned kRegulatorPos = ADC_CR_ADVREGEN_Pos;
constexpr std::uint32_t kRegulatorOn = ADC_CR_ADVREGEN >> kRegulatorPos;
constexpr std::uint32_t kRegulatorIntermediate = 0;

constexpr int kDmaChannel = 1;

// The mask drops bit 31 as well as bit 2.
constexpr std::uint32_t kCfgrWritable = 0x7FFFFFFBU;  // all but bit 2
// Nine fields of three bits, starting at bit 3 because channel 0 has none.
constexpr std::uint32_t kSmpr1Writable = 0x3FFFFFF8U; // SMP1 to SMP9
constexpr std::uint32_t kSmpr2Writable = 0x07FFFFFFU; // SMP10 to SMP18
constexpr std::uint32_t kDifselWritable =
    ADC_DIFSEL_DIFSEL_1_15_Msk | ADC_DIFSEL_DIFSEL_16_18_Msk;
// The distance between two neighbouring fields, 3 bits, which makes kSmpField 7.
constexpr unsigned kSmpBits = ADC_SMPR1_SMP2_Pos - ADC_SMPR1_SMP1_Pos;
constexpr std::uint32_t kSmpField = ADC_SMPR1_SMP1_Msk >> ADC_SMPR1_SMP1_Pos;

// Sampling times of SMPx in half cycles: 1.5, 2.5, 4.5, 7.5, 19.5, 61.5,
// 181.5, 601.5.
constexpr std::array<unsigned, 8> kSamplingHalfCycles = {3,  5,   9,   15,
                                                         39, 123, 363, 1203};
// Half cycles keep the sums whole: the shortest conversion takes 3 + 25 = 28 of them, or 14
// cycles.
constexpr unsigned kConversionHalfCycles = 25; // 12.5 cycles at 12 bits

// Reads SQ1 alone; the sequence length and the later entries play no part in a conversion.
unsigned first_channel(const std::array<std::uint32_t, 4> &sqr) {
  return (sqr[0] & ADC_SQR1_SQ1_Msk) >> ADC_SQR1_SQ1_Pos;
}

} // namespace

// Each timer stands for a delay of the hardware. The callbacks capture `this`, so the object must
// not move while they exist.
Adc::Adc(Machine &m, Rcc &rcc, Dma &dma)
    : machine_(m), rcc_(rcc), dma_(dma), ready_timer_(m.scheduler(),
                                                      [this] {
                                                        isr_ |= ADC_ISR_ADRDY;
                                                        refresh_irq();
                                                      }),
      sampling_timer_(m.scheduler(), [this] { end_of_sampling(); }),
      conversion_timer_(m.scheduler(), [this] { end_of_conversion(); }),
      calibration_timer_(m.scheduler(), [this] { adcal_ = false; }) {}

// The timers are cancelled first, so an event armed before the reset cannot raise a flag
// afterwards. The connected inputs_ and the injected faults_ are left as they are.
void Adc::reset() {
  ready_timer_.cancel();
  sampling_timer_.cancel();
  conversion_timer_.cancel();
  calibration_timer_.cancel();
  isr_ = ADC1_ISR_RESET;
  ier_ = ADC1_IER_RESET;
  cfgr_ = ADC1_CFGR_RESET;
  smpr1_ = ADC1_SMPR1_RESET;
  smpr2_ = ADC1_SMPR2_RESET;
  tr1_ = ADC1_TR1_RESET;
  tr2_ = ADC1_TR2_RESET;
  tr3_ = ADC1_TR3_RESET;
  sqr_ = {ADC1_SQR1_RESET, ADC1_SQR2_RESET, ADC1_SQR3_RESET, ADC1_SQR4_RESET};
  ofr_ = {ADC1_OFR1_RESET, ADC1_OFR2_RESET, ADC1_OFR3_RESET, ADC1_OFR4_RESET};
  jdr_ = {ADC1_JDR1_RESET, ADC1_JDR2_RESET, ADC1_JDR3_RESET, ADC1_JDR4_RESET};
  dr_ = ADC1_DR_RESET;
  jsqr_ = ADC1_JSQR_RESET;
  awd2cr_ = ADC1_AWD2CR_RESET;
  awd3cr_ = ADC1_AWD3CR_RESET;
  difsel_ = ADC1_DIFSEL_RESET;
  calfact_ = ADC1_CALFACT_RESET;
  regulator_ = (ADC1_CR_RESET & kRegulatorMask) >> kRegulatorPos;
  aden_ = (ADC1_CR_RESET & ADC_CR_ADEN) != 0;
  adstart_ = (ADC1_CR_RESET & ADC_CR_ADSTART) != 0;
  adcal_ = (ADC1_CR_RESET & ADC_CR_ADCAL) != 0;
  // The startup time counts only from a later write that turns the regulator on.
  regulator_on_at_ = kNever;
  sampled_ = 0;
  dma_done_ = false;
  common_ccr_ = ADC12_COMMON_CCR_RESET;
  conversions_ = overruns_ = 0;
  stuck_.reset();
}

// Scales 0 to kVref onto 0 to 4095 and clamps outside it. Half of kVref is 2047.5, which lround()
// takes to 2048.
std::uint32_t Adc::code_of(double volts) {
  // Written as a negation so that NaN also gives 0.
  if (!(volts > 0.0)) {
    return 0;
  }
  if (volts >= kVref) {
    return 4095;
  }
  return static_cast<std::uint32_t>(std::lround(volts / kVref * 4095.0));
}

// CKMODE 0 selects the separate ADC clock; 1, 2 and 3 divide HCLK by 1, 2 and 4, so 64 MHz with
// CKMODE 2 gives 32 MHz. The result can be 0, which callers must rule out before timing anything
// with it.
std::uint64_t Adc::converter_hz() const {
  const unsigned ckmode =
      (common_ccr_ & ADC_CCR_CKMODE_Msk) >> ADC_CCR_CKMODE_Pos;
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
  // The channel field can hold up to 31, but there is no sampling time beyond channel 18; such a
  // channel gets the shortest one.
  if (channel > 18) {
    return kSamplingHalfCycles[0];
  }
  const std::uint32_t smpr = channel < 10 ? smpr1_ : smpr2_;
  // Channel 5 uses bits 15 to 17 of SMPR1, channel 12 bits 6 to 8 of SMPR2.
  const unsigned shift = kSmpBits * (channel < 10 ? channel : channel - 10);
  return kSamplingHalfCycles[(smpr >> shift) & kSmpField];
}

void Adc::start_conversion() {
  const std::uint64_t hz = converter_hz();
  if (hz == 0) {
    return; // no converter clock: the start never completes
  }
  adstart_ = true;
  // One-shot DMA requests resume with the new start.
  dma_done_ = false;
  // ADSTART stays set with no timer armed, so software waiting for the end of conversion never
  // sees it.
  if (faults_.conversions_hang) {
    return;
  }
  const unsigned channel = first_channel(sqr_);
  const unsigned sampling = sampling_half_cycles(channel);
  // Both timers run from the same moment, and sampling is the shorter, so sampled_ is set before
  // the conversion ends. The rate is doubled because the counts are half cycles.
  sampling_timer_.arm_in(cycles(sampling, 2 * hz));
  conversion_timer_.arm_in(cycles(sampling + kConversionHalfCycles, 2 * hz));
}

void Adc::end_of_sampling() {
  const unsigned channel = first_channel(sqr_);
  const auto &input = channel < inputs_.size() ? inputs_[channel] : nullptr;
  // The voltage is read at the end of sampling; later changes of the input do not reach this
  // result. A channel with nothing connected gives 0.
  sampled_ = input ? code_of(input()) : 0U;
  isr_ |= ADC_ISR_EOSMP;
  refresh_irq();
}

void Adc::end_of_conversion() {
  ++conversions_;
  // Tested before EOC is set again below, as it still tells whether DR was read since the last
  // conversion.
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
  if ((cfgr_ & ADC_CFGR_ALIGN) != 0) {
    dr_ = (dr_ << 4) & 0xFFFFU; // 12 bits to the left of 16
  }
  // The sequence is a single conversion, so its end is the end of the sequence too.
  isr_ |= ADC_ISR_EOC | ADC_ISR_EOS;
  if ((cfgr_ & ADC_CFGR_CONT) != 0) {
    // Channel, sampling time and clock are read afresh, so a change made meanwhile applies from
    // the next conversion; ADSTART stays set.
    start_conversion();
  } else {
    adstart_ = false;
  }
  // Comes after dr_ is updated, because the request is served within the call.
  if ((cfgr_ & ADC_CFGR_DMAEN) != 0 && !dma_done_) {
    const Dma::Served s = dma_.request(kDmaChannel);
    if (s.last && (cfgr_ & ADC_CFGR_DMACFG) == 0) {
      dma_done_ = true;
    }
  }
  refresh_irq();
}

// Clearing EOC marks the result as collected, which keeps the next conversion from counting as an
// overrun. DR keeps its value, so a second read returns the same.
std::uint32_t Adc::take_data() {
  isr_ &= ~ADC_ISR_EOC;
  refresh_irq();
  return dr_;
}

// Works out the level from scratch, so clearing either a flag or its enable bit lowers the line.
void Adc::refresh_irq() {
  set_irq(0, (isr_ & ier_ & kIsrMask) != 0);
}

// Lets a reader look without disturbing the model. DR needs its own path, being the one register
// whose case in read() changes the converter's state.
std::uint32_t Adc::peek(std::uint32_t offset, unsigned width) {
  if ((offset & ~3U) == offsetof(Regs, DR)) {
    // EOC stays set.
    return extract_read(stuck_.read(faults_.stuck, offset, dr_), offset, width);
  }
  return read(offset, width);
}

std::uint32_t Adc::read(std::uint32_t offset, unsigned width) {
  std::uint32_t v = 0;
  // A narrow access selects the word around it: a byte read at 0x41 counts as a read of DR at 0x40
  // and clears EOC.
  const std::uint32_t word = offset & ~3U;
  switch (word) {
  case offsetof(Regs, ISR):
    v = isr_;
    break;
  case offsetof(Regs, IER):
    v = ier_;
    break;
  case offsetof(Regs, CR):
    // Put together from the model's state. ADDIS and ADSTP read as 0 because they take effect at
    // once, while ADCAL stays 1 until its timer fires.
    v = (regulator_ << kRegulatorPos) | (aden_ ? ADC_CR_ADEN : 0U) |
        (adstart_ ? ADC_CR_ADSTART : 0U) | (adcal_ ? ADC_CR_ADCAL : 0U);
    break;
  case offsetof(Regs, CFGR):
    v = cfgr_;
    break;
  case offsetof(Regs, SMPR1):
    v = smpr1_;
    break;
  case offsetof(Regs, SMPR2):
    v = smpr2_;
    break;
  case offsetof(Regs, TR1):
    v = tr1_;
    break;
  case offsetof(Regs, TR2):
    v = tr2_;
    break;
  case offsetof(Regs, TR3):
    v = tr3_;
    break;
  case offsetof(Regs, SQR1):
  case offsetof(Regs, SQR2):
  case offsetof(Regs, SQR3):
  case offsetof(Regs, SQR4):
    // The four registers are adjacent words, so SQR2, 4 bytes after SQR1, is index 1.
    v = sqr_[(word - offsetof(Regs, SQR1)) / 4];
    break;
  case offsetof(Regs, DR):
    v = take_data();
    break;
  case offsetof(Regs, JSQR):
    v = jsqr_;
    break;
  case offsetof(Regs, OFR1):
  case offsetof(Regs, OFR2):
  case offsetof(Regs, OFR3):
  case offsetof(Regs, OFR4):
    v = ofr_[(word - offsetof(Regs, OFR1)) / 4];
    break;
  case offsetof(Regs, JDR1):
  case offsetof(Regs, JDR2):
  case offsetof(Regs, JDR3):
  case offsetof(Regs, JDR4):
    v = jdr_[(word - offsetof(Regs, JDR1)) / 4];
    break;
  case offsetof(Regs, AWD2CR):
    v = awd2cr_;
    break;
  case offsetof(Regs, AWD3CR):
    v = awd3cr_;
    break;
  case offsetof(Regs, DIFSEL):
    v = difsel_;
    break;
  case offsetof(Regs, CALFACT):
    v = calfact_;
    break;
  case kCommon + offsetof(CommonRegs, CSR):
    v = isr_ & kIsrMask; // common status: ADC1's flags, ADC2 idle
    break;
  case kCommon + offsetof(CommonRegs, CCR):
    v = common_ccr_;
    break;
  case kCommon + offsetof(CommonRegs, CDR):
    v = 0;
    break;
  default:
    unmodelled(offset, "read");
  }
  // Applied after the switch, so reading DR clears EOC even when a fault changes the value
  // returned.
  return extract_read(stuck_.read(faults_.stuck, offset, v), offset, width);
}

void Adc::write(std::uint32_t offset, std::uint32_t value, unsigned width) {
  stuck_.wrote(faults_.stuck, offset);
  const std::uint32_t word = offset & ~3U;
  // Fits a narrow write into the old word. Starting from 0 instead leaves the unwritten bytes 0,
  // so they clear no flags in ISR.
  auto merged = [&](std::uint32_t old) {
    return merge_write(old, offset, value, width);
  };
  switch (word) {
  case offsetof(Regs, ISR):
    // With ISR at 0x0E, writing 0x04 clears only EOC and leaves 0x0A.
    isr_ &= ~(merged(0) & kIsrMask); // write 1 to clear
    refresh_irq();
    break;
  case offsetof(Regs, IER):
    ier_ = merged(ier_) & kIsrMask;
    refresh_irq();
    break;
  case offsetof(Regs, CR):
    write_cr(merged(0));
    break;
  case offsetof(Regs, CFGR):
    cfgr_ = merged(cfgr_) & kCfgrWritable;
    break;
  case offsetof(Regs, SMPR1):
    smpr1_ = merged(smpr1_) & kSmpr1Writable;
    break;
  case offsetof(Regs, SMPR2):
    smpr2_ = merged(smpr2_) & kSmpr2Writable;
    break;
  case offsetof(Regs, TR1):
    tr1_ = merged(tr1_);
    break;
  case offsetof(Regs, TR2):
    tr2_ = merged(tr2_);
    break;
  case offsetof(Regs, TR3):
    tr3_ = merged(tr3_);
    break;
  case offsetof(Regs, SQR1):
  case offsetof(Regs, SQR2):
  case offsetof(Regs, SQR3):
  case offsetof(Regs, SQR4): {
    std::uint32_t &r = sqr_[(word - offsetof(Regs, SQR1)) / 4];
    r = merged(r);
    break;
  }
  case offsetof(Regs, DR):
    break; // read-only
  case offsetof(Regs, JSQR):
    jsqr_ = merged(jsqr_);
    break;
  case offsetof(Regs, OFR1):
  case offsetof(Regs, OFR2):
  case offsetof(Regs, OFR3):
  case offsetof(Regs, OFR4): {
    std::uint32_t &r = ofr_[(word - offsetof(Regs, OFR1)) / 4];
    r = merged(r);
    break;
  }
  case offsetof(Regs, JDR1):
  case offsetof(Regs, JDR2):
  case offsetof(Regs, JDR3):
  case offsetof(Regs, JDR4):
    break; // read-only
  case offsetof(Regs, AWD2CR):
    awd2cr_ = merged(awd2cr_);
    break;
  case offsetof(Regs, AWD3CR):
    awd3cr_ = merged(awd3cr_);
    break;
  case offsetof(Regs, DIFSEL):
    // The input mode can change only while the converter is disabled; otherwise the write is
    // ignored.
    if (!aden_) {
      difsel_ = merged(difsel_) & kDifselWritable;
    }
    break;
  case offsetof(Regs, CALFACT):
    calfact_ = merged(calfact_);
    break;
  case kCommon + offsetof(CommonRegs, CSR):
  case kCommon + offsetof(CommonRegs, CDR):
    break; // read-only
  case kCommon + offsetof(CommonRegs, CCR):
    common_ccr_ = merged(common_ccr_);
    break;
  default:
    unmodelled(offset, "write");
  }
}

// Takes the regulator setting from every write, so software must repeat those bits when it sets
// ADEN or ADSTART. The other bits are commands: a 1 acts, a 0 does nothing.
void Adc::write_cr(std::uint32_t v) {
  const std::uint32_t regulator = (v & kRegulatorMask) >> kRegulatorPos;
  // Off to on and back pass through the intermediate state; the manual
  // does not say what the part does otherwise (11 is reserved).
  if (regulator != regulator_ && regulator != kRegulatorIntermediate &&
      regulator_ != kRegulatorIntermediate) {
    // Writing 01 directly over 10 ends up here; the two bits are printed one by one to match the
    // manual's notation.
    machine_.stop(
        StopReason::RegisterMisuse,
        "ADC1: ADVREGEN written from " + std::to_string(regulator_ >> 1) +
            std::to_string(regulator_ & 1U) + " to " +
            std::to_string(regulator >> 1) + std::to_string(regulator & 1U) +
            " without the intermediate state 00");
  }
  // Only a change restarts the startup time, so repeating the on setting does not delay readiness.
  if (regulator != regulator_) {
    regulator_ = regulator;
    regulator_on_at_ = regulator == kRegulatorOn ? machine_.now() : kNever;
  }
  // Calibration needs a disabled converter with a clock; otherwise ADCAL is not set.
  if ((v & ADC_CR_ADCAL) != 0 && !aden_ && converter_hz() != 0) {
    adcal_ = true;
    calibration_timer_.arm_in(cycles(kCalibrationCycles, converter_hz()));
  }
  if ((v & ADC_CR_ADEN) != 0 && !aden_) {
    aden_ = true;
    // Without its regulator or clock the converter never becomes ready.
    if (regulator_ready() && converter_hz() != 0 && !faults_.never_ready) {
      // The regulator is checked only at this moment. Enabling too early is not cured by waiting:
      // ADEN is ignored while aden_ is set, so software must disable and enable again.
      ready_timer_.arm_in(kEnableTime);
    }
  }
  if ((v & ADC_CR_ADDIS) != 0 && aden_) {
    aden_ = adstart_ = false;
    // Cancelled so that no pending event raises a flag on a disabled converter.
    ready_timer_.cancel();
    sampling_timer_.cancel();
    conversion_timer_.cancel();
  }
  // An aborted conversion leaves DR and its flags as they were.
  if ((v & ADC_CR_ADSTP) != 0 && adstart_) {
    adstart_ = false;
    sampling_timer_.cancel();
    conversion_timer_.cancel();
  }
  // Comes last, so a write with both ADSTP and ADSTART stops the running conversion and begins a
  // new one. A start during a conversion is ignored.
  if ((v & ADC_CR_ADSTART) != 0 && aden_ && ready() && !adstart_) {
    start_conversion();
  }
}

// A new member that holds register or conversion state must be added to this list, or it is not
// archived with the rest.
void Adc::archive_state(StateArchive &a) {
  a(faults_, stuck_, isr_, ier_, cfgr_, smpr1_, smpr2_, tr1_, tr2_, tr3_, sqr_,
    ofr_, jdr_, dr_, jsqr_, awd2cr_, awd3cr_, difsel_, calfact_, regulator_,
    aden_, adstart_, adcal_, regulator_on_at_, sampled_, dma_done_, common_ccr_,
    conversions_, overruns_);
}

} // namespace sim
