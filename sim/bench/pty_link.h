// The serial link as a pseudo-terminal: what the terminal receives is
// written to the master side; picocom, minicom, screen or socat open the
// slave at 230400 8N1.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "serial_terminal.h"

namespace sim {

class PtyLink {
public:
  PtyLink() = default;
  ~PtyLink();
  PtyLink(const PtyLink &) = delete;
  PtyLink &operator=(const PtyLink &) = delete;

  // A terminal that is gone, or that has read nothing for `stall` seconds
  // of wall time, loses the bytes sent meanwhile (counted): the bench never
  // waits for it longer.
  bool open(SerialTerminal &terminal, double stall, std::string &why);
  bool open(SerialTerminal &terminal, std::string &why) {
    return open(terminal, kDefaultStall, why);
  }
  static constexpr double kDefaultStall = 30.0;
  const std::string &path() const {
    return path_;
  }
  // Waits (wall clock) until a program has the slave side open.
  bool wait_for_terminal(double seconds);
  // Waits until the terminal has read everything and closed the link, or
  // the time is up.
  void drain(double seconds);
  std::uint64_t bytes_dropped() const {
    return dropped_;
  }

private:
  void send(std::uint8_t byte);
  bool terminal_attached() const;

  using Clock = std::chrono::steady_clock;

  int master_ = -1;
  std::string path_;
  double stall_ = 30;
  bool stalled_ = false;
  Clock::time_point stalled_since_;
  std::uint64_t dropped_ = 0;
};

} // namespace sim
