/*
 * Measures the low pulses of a probe pin and decides what became of the trace line in each. The
 * falling edge stores the time and the firmware's refusal and frame counters; the rising edge
 * compares them with the current values and adds to the totals that summarize() reports.
 */
#include "sample_probe.h"

#include "core/state_archive.h"

#include <algorithm>

namespace sim {
namespace {
constexpr int kProbePin = 6;
constexpr int kDmaException = exception_of(DMA1_Channel1_IRQn);
// "ddd, dddd" CR LF.
constexpr std::uint64_t kTraceLineBytes = 11;
} // namespace

SampleProbe::SampleProbe(Chip &chip) : chip_(chip) {
  chip_.gpioc.on_change(kProbePin,
                        [this](bool level) { probe_changed(level); });
}

void SampleProbe::reset() {
  low_ = false;
}

void SampleProbe::clear_counts() {
  pulses_ = 0;
  low_total_ = 0;
  low_max_ = 0;
  sent_ = 0;
  refused_ = 0;
}

void SampleProbe::probe_changed(bool level) {
  if (!level) {
    // A fall outside the DMA handler leaves low_ false, so the rise that follows it is ignored as
    // well.
    if (chip_.machine.exceptions().current() != kDmaException) {
      return;
    }
    low_ = true;
    low_since_ = chip_.machine.now();
    refused_at_low_ = chip_.machine.firmware().tx_refused();
    frames_at_low_ = chip_.usart2.frames_sent();
    return;
  }
  if (!low_) {
    return;
  }
  low_ = false;
  const Time length = chip_.machine.now() - low_since_;
  pulses_ = pulses_ + 1;
  low_total_ = low_total_ + length;
  low_max_ = std::max(low_max_, length);
  // The text in progress when the handler came in may shift one more frame
  // out meanwhile (the one waiting in TDR); a line sent shifts all of its
  // own before the transmit returns.
  if (chip_.machine.firmware().tx_refused() != refused_at_low_) {
    // A refusal takes precedence: a pulse that saw one is not also counted as a line sent, however
    // many frames went out.
    refused_ =
        refused_ + (chip_.machine.firmware().tx_refused() - refused_at_low_);
  } else if (chip_.usart2.frames_sent() - frames_at_low_ >= kTraceLineBytes) {
    // One leftover frame alone stays below the 11 needed, while a line sent with it makes 12 and
    // counts once.
    sent_ = sent_ + 1;
  }
}

void SampleProbe::summarize(nlohmann::json &j) const {
  // With no pulses the mean is reported as 0 instead of dividing by zero.
  const double mean_us = pulses_ == 0
                             ? 0.0
                             : static_cast<double>(low_total_) /
                                   static_cast<double>(pulses_) / kMicrosecond;
  j["regulation"] = {
      {"trace_lines_sent", sent_},
      {"trace_lines_refused", refused_},
      {"probe_pulses", pulses_},
      {"probe_low_mean_us", mean_us},
      {"probe_low_max_us", static_cast<double>(low_max_) / kMicrosecond}};
}

void SampleProbe::archive_state(StateArchive &a) {
  a(low_, low_since_, refused_at_low_, frames_at_low_, pulses_, low_total_,
    low_max_, sent_, refused_);
}

} // namespace sim
