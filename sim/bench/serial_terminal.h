// The PC terminal on the serial link: decodes what arrives on PA2 at its own
// nominal 230400 baud, 8N1, and passes the bytes on to a file, a
// pseudo-terminal or a view as they come; it counts them, and keeps them
// with their times only while asked to (tests read them back; a long run
// keeps its memory flat). It can also type characters onto PA3.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench_device.h"
#include "chip/chip.h"
#include "models/uart_line.h"
#include "output_file.h"

namespace sim {

class SerialTerminal : public BenchDevice, public UsartListener {
public:
  static constexpr std::uint64_t kBaud = 230400;

  explicit SerialTerminal(Chip &chip);
  SerialTerminal(const SerialTerminal &) = delete;
  SerialTerminal &operator=(const SerialTerminal &) = delete;

  struct Byte {
    std::uint8_t value;
    Time start; // falling edge of the start bit
    bool framing_ok;
  };
  // Every byte since power-up with its time, while keep_bytes is on (the
  // default); turned off, nothing is kept and memory stays flat.
  void keep_bytes(bool on) {
    keep_ = on;
  }
  const std::vector<Byte> &bytes() const {
    return bytes_;
  }
  std::string text() const;
  // Bytes received since power-up, kept or not.
  std::uint64_t byte_count() const {
    return received_;
  }
  std::uint64_t framing_errors() const {
    return framing_errors_;
  }

  // Called with each byte as it is received (files, a pseudo-terminal).
  void on_byte(std::function<void(std::uint8_t)> sink) {
    sinks_.push_back(std::move(sink));
  }

  // The frame's edges, ahead of time: the terminal samples them at its own
  // rate.
  void frame_sent(const UsartFrame &frame) override;

  // Types `text` onto PA3 at the terminal's rate, starting now.
  void type(const std::string &text);

  // The receiver waits for a start bit, nothing is being typed.
  void reset() override;
  void summarize(nlohmann::json &j) const override;
  void archive_state(StateArchive &a) override;

private:
  void clear_counts() override;
  void received(std::uint8_t value, Time start, bool ok);
  void next_rx_edge();

  Chip &chip_;
  UartLineReceiver receiver_;
  bool keep_ = true;
  std::vector<Byte> bytes_;
  std::uint64_t received_ = 0;
  std::uint64_t framing_errors_ = 0;
  std::vector<std::function<void(std::uint8_t)>> sinks_;

  struct Edge {
    Time when;
    bool high;
  };
  std::deque<Edge> typing_;
  Timer typing_timer_;
};

// Writes every received byte, exactly as sent, to a file or stdout ("-"),
// line by line as the bytes arrive: a run that ends early keeps them.
class SerialFileSink {
public:
  SerialFileSink() = default;
  SerialFileSink(const SerialFileSink &) = delete;
  SerialFileSink &operator=(const SerialFileSink &) = delete;
  // False if the file cannot be created (output() says why).
  bool open(const std::string &path, SerialTerminal &terminal);
  OutputFile &output() {
    return out_;
  }

private:
  OutputFile out_;
};

} // namespace sim
