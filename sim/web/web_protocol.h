// What the page may ask of the bench, one small JSON object per WebSocket
// message, and the guard against a flood of presses.
//
//   {"cmd":"press","button":"up"|"down"|"regul"[,"id":N][,"sent_at":MS]}
//   {"cmd":"bounce","edges":N}          0 to 20 bounce edges per press
//   {"cmd":"pause"}  {"cmd":"resume"}
//   {"cmd":"speed","factor":F}          1/16 to 256, or "max": as fast as
//                                       the host runs
//   {"cmd":"power"[,"motor":M][,"noise":N][,"seed":S][,"faults":[F...]]
//               [,"core":"image"|"host"]}
//                                       power-cycles the bench, with a new
//                                       motor model (as --motor), sensor
//                                       noise (0 to 4095), seed or model
//                                       faults (as --fault NAME@TIME+DUR,
//                                       at most 8), or core (the flashed
//                                       image emulated, or the host build)
//                                       if given
//   {"cmd":"capture","ms":T[,"trigger":NAME]}
//                                       a logic capture of T ms (up to 200):
//                                       the last ones, or from the next edge
//                                       of the signal NAME ("PA2_TX")
//   {"cmd":"quit"}
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench/script.h"
#include "core/sim_time.h"

namespace sim::web {

// A message longer than this is refused and its connection closed.
constexpr std::size_t kMaxMessageBytes = 512;

constexpr double kMinFactor = 1.0 / 16;
constexpr double kMaxFactor = 256;
constexpr int kMaxBounce = 20;
// "max": the bench runs unpaced.
constexpr double kUnpaced = std::numeric_limits<double>::infinity();
constexpr double kMaxNoise = 4095;
constexpr double kMaxCaptureMs = 200;
constexpr std::size_t kMaxPageFaults = 8;

struct Command {
  enum class Kind { Press, Bounce, Pause, Resume, Speed, Power, Capture, Quit };
  Kind kind = Kind::Pause;
  Button button = Button::Up;
  int bounce = 0;      // Bounce
  double factor = 1.0; // Speed: kUnpaced for "max"
  // Power: what changes at the power-up (nothing if not given).
  std::optional<std::string> motor;
  std::optional<double> noise;
  std::optional<unsigned> seed;
  std::optional<std::vector<std::string>> faults;
  std::optional<bool> image_core;
  // Capture: its length, and the signal whose edge starts it ("": now).
  Time window = 0;
  std::string trigger;
  // Press: the page's number for it and when it left the page (ms since
  // the epoch, 0 if not said), to measure how long it took to arrive.
  std::uint64_t id = 0;
  double sent_at_ms = 0;
};

struct ParsedCommand {
  bool ok = false;
  Command command;
  std::string error; // why it was refused, for the one log line
};

// Refuses anything but one of the commands above, exactly: not JSON, a key
// given twice in one object, not an object, an unknown command or button, a
// value of the wrong type or out of its range, an unknown field, more than
// kMaxMessageBytes.
ParsedCommand parse_command(std::string_view text);

// Presses a connection may make: a burst of kBurst, then kPerSecond. A person
// presses a few times a second; a stuck key or a script makes hundreds.
class PressLimiter {
public:
  using Clock = std::chrono::steady_clock;
  static constexpr double kPerSecond = 10;
  static constexpr double kBurst = 10;

  // True if a press now is let through.
  bool allow(Clock::time_point now);
  // True once at the start of each run of refused presses (to log it).
  bool flood_started() const {
    return flood_started_;
  }

private:
  double tokens_ = kBurst;
  Clock::time_point last_{};
  bool primed_ = false;
  bool flooding_ = false;
  bool flood_started_ = false;
};

} // namespace sim::web
