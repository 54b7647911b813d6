/*
 * Plays the PC's end of the serial link at the level of line edges, in both directions. For
 * reception, frame_sent announces a frame's edges early and the pin callback reports changes as
 * they happen; the receiver turns them into bytes and hands each to received, which counts it and
 * passes it to the sinks. For typing, type queues timed edges and a single timer plays them onto
 * the pin through next_rx_edge.
 */
#include "serial_terminal.h"

#include "core/state_archive.h"

#include <array>
#include <span>
#include <tuple>

namespace sim {
namespace {
// Rounded to the nearest picosecond: 1e12 / 230400 gives 4340278.
constexpr std::uint64_t kBitPs =
    (1000000000000ULL + SerialTerminal::kBaud / 2) / SerialTerminal::kBaud;
constexpr int kTxPin = 2;
constexpr int kRxPin = 3;
} // namespace

SerialTerminal::SerialTerminal(Chip &chip)
    : chip_(chip), receiver_(chip.machine.scheduler(),
                             [this](std::uint8_t v, Time t, bool ok) {
                               received(v, t, ok);
                             }),
      typing_timer_(chip.machine.scheduler(), [this] { next_rx_edge(); }) {
  receiver_.set_bit_ps(kBitPs);
  chip_.usart2.add_listener(*this);
  chip_.gpioa.on_change(kTxPin, [this](bool high) {
    receiver_.line_changed(high, chip_.machine.now());
  });
}

void SerialTerminal::reset() {
  receiver_.reset(chip_.gpioa.level(kTxPin));
  typing_.clear();
  typing_timer_.cancel();
  // The terminal's own transmit line idles high.
  chip_.gpioa.drive_input(kRxPin, true);
}

void SerialTerminal::clear_counts() {
  bytes_.clear();
  received_ = 0;
  framing_errors_ = 0;
}

std::string SerialTerminal::text() const {
  std::string s;
  s.reserve(bytes_.size());
  for (const Byte &b : bytes_) {
    s.push_back(static_cast<char>(b.value));
  }
  return s;
}

void SerialTerminal::received(std::uint8_t value, Time start, bool ok) {
  ++received_;
  if (keep_) {
    bytes_.push_back({value, start, ok});
  }
  if (!ok) {
    ++framing_errors_;
  }
  // A byte with a framing error still reaches the sinks, which are not told of the error.
  for (const auto &sink : sinks_) {
    sink(value);
  }
}

void SerialTerminal::frame_sent(const UsartFrame &frame) {
  std::array<UartLineReceiver::Edge, std::tuple_size_v<decltype(frame.bits)>>
      edges{};
  std::size_t n = 0;
  // Only level changes become edges, plus the first bit: 0,1,1,0 gives edges at bits 0, 1 and 3.
  for (unsigned k = 0; k < frame.nbits; ++k) {
    if (k == 0 || frame.bits[k] != frame.bits[k - 1]) {
      edges[n++] = {frame.bit_start(k), frame.bits[k]};
    }
  }
  receiver_.lines_will_change(std::span(edges.data(), n));
}

void SerialTerminal::type(const std::string &text) {
  // The last queued edge marks the end of the previous stop bit, so new text follows it without
  // overlap.
  Time t = typing_.empty() ? chip_.machine.now() : typing_.back().when;
  for (unsigned char c : text) {
    const Time frame = t;
    for (unsigned bit = 0; bit < 10; ++bit) {
      const bool high =
          bit == 0 ? false : (bit == 9 ? true : ((c >> (bit - 1)) & 1U) != 0);
      // Each offset is rounded from the frame's start, so errors do not add up: bit 9 falls at
      // 39063 ns, not 9 * 4340 = 39060.
      typing_.push_back({frame + (bit * kBitPs + 500) / 1000, high});
    }
    t = frame + (10 * kBitPs + 500) / 1000;
  }
  typing_.push_back({t, true});
  if (!typing_timer_.armed()) {
    typing_timer_.arm_at(typing_.front().when);
  }
}

void SerialTerminal::next_rx_edge() {
  const Time now = chip_.machine.now();
  while (!typing_.empty() && typing_.front().when <= now) {
    chip_.gpioa.drive_input(kRxPin, typing_.front().high);
    typing_.pop_front();
  }
  if (!typing_.empty()) {
    typing_timer_.arm_at(typing_.front().when);
  }
}

void SerialTerminal::summarize(nlohmann::json &j) const {
  const Usart &u = chip_.usart2;
  j["serial"] = {
      {"bytes", received_},
      {"transmissions", u.bursts()},
      {"refused_transmissions", chip_.machine.firmware().tx_refused()},
      {"framing_errors", framing_errors_},
      {"bytes_typed_in", u.frames_received()}};
  j["refused_transmissions"] = chip_.machine.firmware().tx_refused();
}

bool SerialFileSink::open(const std::string &path, SerialTerminal &terminal) {
  if (!out_.open(path, true)) {
    return false;
  }
  // The sink captures this object and is not removed again, so it must outlive the terminal's
  // reception.
  terminal.on_byte([this](std::uint8_t b) { (void)out_.put(b); });
  return true;
}

void SerialTerminal::archive_state(StateArchive &a) {
  a(receiver_, bytes_, received_, framing_errors_, typing_);
}

} // namespace sim
