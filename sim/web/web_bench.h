// The bench for a class: the instrument in a browser page, at real time or
// at a chosen speed. The bench runs on the calling thread; the page server
// runs on its own, and presses reach the bench through the link, applied at
// the bench's next frame (every 2 ms of bench time).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "bench/interactive.h"
#include "bench/mid_run_faults.h"
#include "bench_link.h"
#include "logic_probe.h"
#include "web_server.h"

namespace sim::web {

struct WebOptions {
  ServerOptions server;
  double speed = 1.0; // simulated seconds per wall second
  int bounce = 0;     // bounce edges added to every press
  // The core the bench starts on, and what puts the image's core on the
  // bench (true) or takes it off: an error for people, empty when done.
  bool image_core = false;
  std::function<std::string(bool image)> choose_core;
  // The motor the bench starts with, as --motor gives it ("" the default),
  // and its sensor's noise: what a power-cycle from the page changes.
  std::string motor;
  double noise = 0;
  unsigned seed = 1;
};

// Reads the bench's instruments into what the page shows.
class BenchPublisher {
public:
  explicit BenchPublisher(Bench &bench);
  BenchPublisher(const BenchPublisher &) = delete;
  BenchPublisher &operator=(const BenchPublisher &) = delete;

  // Every frame: a sample every kSampleEvery of bench time (less often
  // above x16, where a person sees no more); the page's state at most every
  // kPublishEvery of wall time, or when `force`.
  void frame(BenchStatus status, BenchLink &link, bool force);
  // The bench powered up: time starts again from 0.
  void restart(BenchLink &link);

  static constexpr Time kSampleEvery = 10 * kMillisecond;
  static constexpr double kFullRateFactor = 16;
  static constexpr auto kPublishEvery = std::chrono::milliseconds(10);

private:
  bool panel_changed() const;
  PanelPicture panel() const;

  Bench &bench_;
  std::string serial_; // received since the last publish
  std::vector<Sample> samples_;
  Time next_sample_ = 0;
  std::chrono::steady_clock::time_point last_publish_{};
  std::uint64_t panel_updates_ = ~std::uint64_t{0};
  std::uint64_t panel_text_version_ = ~std::uint64_t{0};
  bool panel_on_ = false;
  PanelPicture last_panel_;
  bool panel_sent_ = false;
  std::uint8_t panel_contrast_ = 0;
};

// How a run in the page ended.
struct WebRun {
  int status = 0; // 0: left by a page or Ctrl-C; 1: the firmware stopped;
                  // 2: the page could not be served
  RunResult result;
  double wall_seconds = 0;
};

class WebBench {
public:
  WebBench(Bench &bench, WebOptions options);
  WebBench(const WebBench &) = delete;
  WebBench &operator=(const WebBench &) = delete;

  // Serves the page and runs the instrument from reset until a page quits,
  // Ctrl-C, or the firmware stops. The server's figures join the run's
  // summary.
  WebRun run();

private:
  void on_frame();
  void apply(const Command &command);
  void ask_power_cycle(const Command &command);
  void arm_capture(const Command &command);
  // Publishes a capture that is complete; true if one was.
  bool take_capture();
  bool open_own_trace();
  void seed_probe();
  void power_cycle();
  BenchStatus status() const;

  Bench &bench_;
  WebOptions options_;
  BenchLink link_;
  WebServer server_;
  BenchPublisher publisher_;
  RealTimePacer pacer_;
  int bounce_;
  bool paused_ = false;
  bool quit_ = false;
  // A power-cycle asked from a page, and what it changes.
  bool power_cycle_ = false;
  std::unique_ptr<MotorModel> next_motor_;
  std::string next_motor_text_;
  double next_noise_ = 0;
  unsigned next_seed_ = 1;
  std::vector<MidRunFault> next_faults_;
  bool next_image_core_ = false;
  bool image_core_ = false;
  std::vector<std::string> next_fault_texts_;
  // What the bench runs with now.
  std::vector<std::string> fault_texts_;
  MidRunFaults faults_;
  std::string motor_text_;
  double noise_ = 0;
  unsigned seed_ = 1;
  std::uint64_t boot_ = 1;
  // The logic view, fed from the trace (to /dev/null unless --vcd).
  LogicProbe probe_;
  bool own_trace_ = false;
  std::string notice_;
  std::vector<Command> commands_;
  std::uint64_t last_press_id_ = 0;
  double last_press_latency_ms_ = -1;
};

} // namespace sim::web
