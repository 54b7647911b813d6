// The bench for people: the instrument in a terminal, at real time or at a
// chosen speed, with keys for the three buttons.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "bench.h"
#include "bench_view.h"

namespace sim {

struct InteractiveOptions {
  double speed = 1.0; // simulated seconds per wall second
  int bounce = 0;     // bounce edges added to every key press
};

// The last lines of what the terminal received, with LF CR, CR LF, LF or CR
// taken as one line end: a bounded memory of the serial link.
class SerialTail {
public:
  explicit SerialTail(std::size_t lines = 200, std::size_t width = 8192);
  void add(std::uint8_t byte);
  // The last `count` lines, the unfinished one last.
  std::vector<std::string> last(std::size_t count) const;

private:
  std::size_t max_lines_;
  std::size_t max_width_;
  std::deque<std::string> lines_{std::string()};
  char last_end_ = 0; // the line end just seen, to pair it with the other
};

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

// What the terminal shows, kept from the bench's events.
class TerminalView : public BenchView {
public:
  void screen_changed(const OledModule &panel,
                      const std::array<std::string, 4> &lines) override;
  void leds_changed(std::uint8_t pattern) override;
  void serial_received(std::uint8_t byte) override;
  void state_changed(int state) override;
  void motor_changed(const MotorReading &motor) override;
  void time_passed(Time now) override;

  // The header's speed and pause, and the status line.
  struct Status {
    double speed = 1;
    bool paused = false;
    std::string text;
  };
  void draw(const Status &status);

private:
  std::array<std::string, 4> lines_;
  std::uint8_t leds_ = 0;
  int state_ = 0;
  MotorReading motor_;
  Time now_ = 0;
  SerialTail serial_;
};

class InteractiveBench {
public:
  InteractiveBench(Bench &bench, InteractiveOptions options);
  InteractiveBench(const InteractiveBench &) = delete;
  InteractiveBench &operator=(const InteractiveBench &) = delete;

  // Runs the instrument from reset until the user quits or the firmware
  // stops. Returns the exit status; the terminal is restored on every path.
  int run();

private:
  using Clock = std::chrono::steady_clock;

  void on_frame();
  void read_keys();
  void handle_key(int key);
  void draw();

  Bench &bench_;
  TerminalView view_;
  BenchViewFeed feed_;
  int bounce_;
  RealTimePacer pacer_;
  bool paused_ = false;
  bool quit_ = false;
  Clock::time_point last_draw_;
  std::string status_;
};

} // namespace sim
