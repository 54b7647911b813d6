// The bench for people: the instrument in a terminal, at real time or at a
// chosen speed, with keys for the three buttons.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bench.h"

namespace sim {

// What the terminal shows, read from the bench's instruments.
struct BenchView {
  // The four text lines a person reads on the panel; empty when dark.
  std::function<std::vector<std::string>()> panel_lines;
  std::function<std::uint8_t()> led_pattern;
  // Every byte the terminal received so far.
  std::function<std::string()> serial_bytes;
  std::function<double()> motor_counts;
  std::function<double()> motor_duty; // 0 to 1
  std::function<int()> motor_direction;
};

struct InteractiveOptions {
  double speed = 1.0; // simulated seconds per wall second
  int bounce = 0;     // bounce edges added to every key press
};

// The last `count` lines of a serial capture, with LF CR, CR LF, LF or CR
// taken as one line end, and the unfinished line last.
std::vector<std::string> last_serial_lines(const std::string &bytes,
                                           std::size_t count);

// Holds virtual time to the wall clock times a speed factor, by sleeping
// at a frame event every kFrame of bench time.
class RealTimePacer {
public:
  RealTimePacer(Bench &bench, double speed);
  RealTimePacer(const RealTimePacer &) = delete;
  RealTimePacer &operator=(const RealTimePacer &) = delete;

  // Calls `each_frame` (may be empty) before pacing every frame.
  void start(std::function<void()> each_frame = {});
  void set_speed(double speed);
  double speed() const {
    return speed_;
  }
  // Starts counting from here (after a pause or a change of speed).
  void anchor();

  static constexpr Time kFrame = 2 * kMillisecond;

private:
  using Clock = std::chrono::steady_clock;
  void on_frame();
  void pace();

  Bench &bench_;
  double speed_;
  Timer frame_;
  std::function<void()> each_frame_;
  Clock::time_point wall_anchor_;
  Time sim_anchor_ = 0;
};

class InteractiveBench {
public:
  InteractiveBench(Bench &bench, BenchView view, InteractiveOptions options);
  InteractiveBench(const InteractiveBench &) = delete;
  InteractiveBench &operator=(const InteractiveBench &) = delete;

  // Runs the instrument from reset until the user quits or the firmware
  // stops. Returns the exit status; the terminal is restored on every path.
  int run();

private:
  using Clock = std::chrono::steady_clock;

  void on_frame();
  void handle_key(int key);
  void draw();

  Bench &bench_;
  BenchView view_;
  int bounce_;
  RealTimePacer pacer_;
  bool paused_ = false;
  bool quit_ = false;
  Clock::time_point last_draw_;
  std::string status_;
};

} // namespace sim
