/*
 * Lets browser pages drive and watch the bench while it runs. The bench calls on_frame() through
 * the pacer; there queued commands are applied, then status, samples, serial bytes and any new
 * panel picture go out through the link. Quit and power-cycle requests only set flags, which
 * on_frame() turns into a stop of the machine. run() then ends, or calls power_cycle() and runs
 * the bench again. Settings for the next power-up wait in the next_ members, since they may change
 * only between two runs.
 */
#include "web_bench.h"

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <stdexcept>

#include "bench/oled_view.h"

namespace sim::web {
namespace {

// A signal handler may portably write an object of this type. The handler does nothing more; the
// frame code and the loop in run() poll the flag.
volatile std::sig_atomic_t g_signalled = 0;

void on_signal(int) {
  g_signalled = 1;
}

// Ctrl-C and the like end the run at the next frame, not the process.
class SignalGuard {
public:
  // The flag is cleared before the handlers go in: done the other way round, a signal arriving
  // between the two steps would be lost.
  SignalGuard() {
    g_signalled = 0;
    previous_int_ = std::signal(SIGINT, on_signal);
    previous_term_ = std::signal(SIGTERM, on_signal);
    previous_hup_ = std::signal(SIGHUP, on_signal);
    // A page that vanishes mid-write must not end the bench.
    previous_pipe_ = std::signal(SIGPIPE, SIG_IGN);
  }
  // run() lets the guard go before it stops the server, so a second Ctrl-C during that stop acts
  // as it did before the run.
  ~SignalGuard() {
    std::signal(SIGINT, previous_int_);
    std::signal(SIGTERM, previous_term_);
    std::signal(SIGHUP, previous_hup_);
    std::signal(SIGPIPE, previous_pipe_);
  }
  SignalGuard(const SignalGuard &) = delete;
  SignalGuard &operator=(const SignalGuard &) = delete;

private:
  void (*previous_int_)(int);
  void (*previous_term_)(int);
  void (*previous_hup_)(int);
  void (*previous_pipe_)(int);
};

// The system clock, not the steady one, because a press carries its time since the epoch. Any
// offset between the page's clock and the host's ends up in the latency.
double epoch_ms_now() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

constexpr auto kPausePoll = std::chrono::milliseconds(20);

} // namespace

// The callback keeps `this`, so the publisher must stay at its address and outlive the terminal's
// use of it.
BenchPublisher::BenchPublisher(Bench &bench) : bench_(bench) {
  bench_.terminal.on_byte(
      [this](std::uint8_t b) { serial_.push_back(static_cast<char>(b)); });
}

// A cheap test of counters and settings that spares frame() from reading every dot. It may say yes
// for a redraw of the same picture; frame() then compares the pictures themselves.
bool BenchPublisher::panel_changed() const {
  const OledModule &oled = bench_.oled;
  return oled.updates() != panel_updates_ ||
         bench_.panel_text.version() != panel_text_version_ ||
         (oled.display_on() && oled.charge_pump_on()) != panel_on_ ||
         oled.contrast() != panel_contrast_;
}

PanelPicture BenchPublisher::panel() const {
  const OledModule &oled = bench_.oled;
  PanelPicture p;
  for (int y = 0; y < PanelPicture::kHeight; ++y) {
    for (int x = 0; x < PanelPicture::kWidth; ++x) {
      if (oled.lit(x, y)) {
        // One bit per dot, row after row, leftmost dot in the highest bit: x = 10, y = 0 is byte
        // 1, mask 0x80 >> 2 = 0x20. The byte index runs over the whole picture but the bit index
        // over the row, so kWidth must be a multiple of 8.
        p.dots[static_cast<std::size_t>(y * PanelPicture::kWidth + x) / 8] |=
            static_cast<std::uint8_t>(0x80U >> (x % 8));
      }
    }
  }
  p.contrast = oled.contrast();
  // The text of whole drawings; the picture as the glass is now, a
  // redraw's tear included.
  p.lines = bench_.panel_text.lines();
  return p;
}

void BenchPublisher::restart(BenchLink &link) {
  samples_.clear();
  serial_.clear();
  next_sample_ = 0;
  // Samples already handed to the link carry times of the former run, which would lie ahead of the
  // new run's.
  link.drop_samples();
  // The panel is sent again, whatever it shows.
  panel_updates_ = ~std::uint64_t{0};
  // Resetting the update count alone would only have the picture read again and then dropped as
  // equal to last_panel_; this flag makes it go out.
  panel_sent_ = false;
}

void BenchPublisher::frame(BenchStatus status, BenchLink &link, bool force) {
  const Time now = bench_.now();
  // Sampling follows bench time and comes before the wall-clock return below, so samples keep
  // collecting on frames that publish nothing.
  if (now >= next_sample_) {
    samples_.push_back({static_cast<double>(now) / kSecond,
                        static_cast<float>(bench_.motor.speed_counts()),
                        static_cast<float>(bench_.motor.drive().duty())});
    // Unpaced, the host runs the bench some hundred times faster than time.
    const double factor =
        std::isinf(status.factor) ? kMaxFactor : status.factor;
    // At factor 64 this is 64 / 16 = 4, a sample every 40 ms of bench time; unpaced counts as 256,
    // giving 160 ms. Up to factor 16 it stays 1, so 10 ms.
    const double slower = std::max(1.0, factor / kFullRateFactor);
    next_sample_ = now + static_cast<Time>(kSampleEvery * slower);
  }
  const auto wall = std::chrono::steady_clock::now();
  if (!force && wall - last_publish_ < kPublishEvery) {
    return;
  }
  last_publish_ = wall;
  std::optional<PanelPicture> picture;
  if (panel_changed()) {
    // The loop redraws the same screen over and over: only a picture that
    // differs is sent.
    picture = panel();
    if (picture->dots == last_panel_.dots &&
        picture->contrast == last_panel_.contrast &&
        picture->lines == last_panel_.lines && panel_sent_) {
      picture.reset();
    } else {
      last_panel_ = *picture;
      panel_sent_ = true;
    }
    // Noted even when the picture was dropped as a repeat; otherwise each later publish would read
    // the whole panel again for the same change.
    panel_updates_ = bench_.oled.updates();
    panel_text_version_ = bench_.panel_text.version();
    panel_on_ = bench_.oled.display_on() && bench_.oled.charge_pump_on();
    panel_contrast_ = bench_.oled.contrast();
  }
  link.publish(status, picture ? &*picture : nullptr, samples_, serial_);
}

// The initialisers read options_, not the parameter, which has been moved from; this needs
// options_ declared ahead of the members that use it. An empty motor text is shown to the pages as
// kDefaultMotor.
WebBench::WebBench(Bench &bench, WebOptions options)
    : bench_(bench), options_(std::move(options)),
      server_(link_,
              [](const std::string &line) {
                std::fprintf(stderr, "veltrano-sim: web: %s\n", line.c_str());
              }),
      publisher_(bench), pacer_(bench, options_.speed),
      bounce_(options_.bounce), next_motor_text_(options_.motor),
      next_noise_(options_.noise), next_seed_(options_.seed), faults_(bench),
      motor_text_(options_.motor.empty() ? kDefaultMotor : options_.motor),
      noise_(options_.noise), seed_(options_.seed) {
  // Equal at the start, so power_cycle() calls choose_core only once a page has asked for the
  // other core.
  next_image_core_ = image_core_ = options_.image_core;
  // The figures are read when the summary is made, so this object must still exist then.
  bench_.add_summary([this](nlohmann::json &j) {
    const ServerFigures f = server_.figures();
    j["web"] = {{"pages", f.pages},
                {"frames_sent", f.messages_sent},
                {"bytes_sent", f.bytes_sent},
                {"commands", f.commands},
                {"refused", f.refused},
                {"server_cpu_seconds", f.cpu_seconds},
                {"server_wall_seconds", f.wall_seconds}};
  });
}

// A snapshot for one publish. The running flag and end reason keep their defaults here; run()
// fills them in for the last message. The factor may be infinite, which BenchPublisher::frame()
// allows for.
BenchStatus WebBench::status() const {
  BenchStatus s;
  s.time_s = static_cast<double>(bench_.now()) / kSecond;
  s.state = bench_.state();
  s.leds = bench_.leds.pattern();
  s.speed_counts = bench_.motor.speed_counts();
  s.duty = bench_.motor.drive().duty();
  s.direction = bench_.motor.direction();
  s.paused = paused_;
  s.factor = pacer_.speed();
  s.bounce = bounce_;
  s.last_press_id = last_press_id_;
  s.last_press_latency_ms = last_press_latency_ms_;
  s.boot = boot_;
  s.motor = motor_text_;
  s.noise = noise_;
  s.seed = seed_;
  s.faults = fault_texts_;
  s.image_core = image_core_;
  s.notice = notice_;
  s.resets = resets_;
  s.logic_waiting = probe_.waiting();
  return s;
}

// The server starts first, so a failure there returns before the bench has run. Each bench run
// lasts until something stops the machine; only a pending power-cycle leads to another.
WebRun WebBench::run() {
  WebRun run;
  std::string error;
  if (!server_.start(options_.server, error)) {
    std::fprintf(stderr, "veltrano-sim: %s\n", error.c_str());
    run.status = 2;
    return run;
  }
  const std::string host = url_host(options_.server.address);
  if (!is_loopback_address(options_.server.address)) {
    std::fprintf(stderr,
                 "veltrano-sim: warning: the page is served on %s: anyone "
                 "on that network can open it and press the buttons\n",
                 options_.server.address.c_str());
  }
  std::fprintf(stderr,
               "veltrano-sim: the bench at http://%s:%u/ (Ctrl-C or the "
               "page's Quit to stop)\n",
               host.c_str(), static_cast<unsigned>(server_.port()));
  std::fflush(stderr);

  // The probe knows a signal by its index in the trace, the same index that seed_probe() and
  // arm_capture() use.
  bench_.vcd.tap([this](int id, std::uint64_t value, Time when) {
    probe_.record(id, value, when);
  });
  // A trace opened earlier is shared and only needs its present values copied. One opened here is
  // marked in own_trace_, so that power_cycle() reopens this one and leaves the other alone.
  if (!bench_.vcd.is_open()) {
    // The logic view needs every PWM edge, as a --vcd trace does.
    bench_.chip.tim17.set_trace_edges(true);
    own_trace_ = open_own_trace();
  } else {
    seed_probe();
  }
  const auto wall_start = std::chrono::steady_clock::now();
  {
    const SignalGuard signals;
    pacer_.start([this] { on_frame(); });
    run.result = bench_.run(Script{}, kNever);
    // If a quit and a power-cycle arrive in the same frame, the quit wins.
    while (power_cycle_ && !quit_ && g_signalled == 0) {
      power_cycle();
      run.result = bench_.run(Script{}, kNever);
    }
  }
  run.wall_seconds = std::chrono::duration<double>(
                         std::chrono::steady_clock::now() - wall_start)
                         .count();
  // The pages see how the run ended.
  BenchStatus last = status();
  last.running = false;
  last.end_reason = quit_ ? "left by the user"
                          : std::string(stop_reason_name(run.result.reason)) +
                                " (" + run.result.detail + ")";
  // Forced, since the minimum interval between publishes could otherwise swallow this last state,
  // and sent before the server stops.
  publisher_.frame(last, link_, true);
  server_.stop();
  const ServerFigures f = server_.figures();
  std::fprintf(stderr,
               "veltrano-sim: web: %llu page(s), %llu frames, %.1f kB sent, "
               "%llu commands, %llu refused; server thread %.2f s CPU in "
               "%.2f s\n",
               static_cast<unsigned long long>(f.pages),
               static_cast<unsigned long long>(f.messages_sent),
               static_cast<double>(f.bytes_sent) / 1000.0,
               static_cast<unsigned long long>(f.commands),
               static_cast<unsigned long long>(f.refused), f.cpu_seconds,
               f.wall_seconds);
  // True after a signal seen by on_frame() as well, which sets quit_ for it.
  if (quit_) {
    std::printf("veltrano-sim: left at %.3f s of bench time, state %d\n",
                static_cast<double>(run.result.end) / kSecond, bench_.state());
    std::fflush(stdout);
    return run;
  }
  run.status = 1;
  return run;
}

// Commands take effect in the order they came: a bounce setting ahead of a press in the same batch
// already shapes that press.
void WebBench::apply(const Command &c) {
  switch (c.kind) {
  case Command::Kind::Press:
    bench_.buttons.press(c.button, bounce_);
    // The latency includes the wait for this frame. A press sent at 1000 ms and applied at 1012.5
    // ms gives 12.5; one without a time gives -1.
    last_press_id_ = c.id;
    last_press_latency_ms_ =
        c.sent_at_ms > 0 ? epoch_ms_now() - c.sent_at_ms : -1;
    break;
  case Command::Kind::Bounce:
    bounce_ = c.bounce;
    break;
  case Command::Kind::Pause:
    paused_ = true;
    break;
  case Command::Kind::Resume:
    paused_ = false;
    break;
  case Command::Kind::Speed:
    pacer_.set_speed(c.factor);
    break;
  case Command::Kind::Power:
    ask_power_cycle(c);
    break;
  case Command::Kind::Reset:
    ask_reset();
    break;
  case Command::Kind::Capture:
    arm_capture(c);
    break;
  case Command::Kind::Quit:
    quit_ = true;
    break;
  }
}

// Texts are turned into a model and faults at once, so a bad one is answered with a notice while
// the run goes on. The stop is asked for only at the end, and a field left out keeps its next_
// value.
void WebBench::ask_power_cycle(const Command &c) {
  notice_.clear();
  if (c.motor) {
    try {
      next_motor_ = make_motor(*c.motor);
    } catch (const std::invalid_argument &e) {
      // Refused whole: the bench goes on as it was.
      notice_ = "motor " + std::string(e.what());
      return;
    }
    next_motor_text_ = *c.motor;
  }
  if (c.faults) {
    // Gathered in a local list so that one bad name leaves next_faults_ untouched, even when the
    // names before it parsed.
    std::vector<MidRunFault> faults;
    for (const std::string &text : *c.faults) {
      try {
        faults.push_back(parse_mid_run_fault(text));
      } catch (const std::invalid_argument &e) {
        notice_ = "fault " + std::string(e.what());
        return;
      }
    }
    next_faults_ = std::move(faults);
    next_fault_texts_ = *c.faults;
  }
  if (c.image_core) {
    // Calling an empty std::function throws, so power_cycle() must not be left with a core change
    // it cannot carry out.
    if (!options_.choose_core) {
      notice_ = "this bench cannot change its core";
      return;
    }
    next_image_core_ = *c.image_core;
  }
  if (c.noise) {
    next_noise_ = *c.noise;
  }
  if (c.seed) {
    next_seed_ = *c.seed;
  }
  power_cycle_ = true;
}

// The chip restarts; the motor, the panel module, the LED expander and the
// buttons keep their state. Only an emulated core can restart the firmware
// mid-run: the host build's static storage is reset only at a power-up.
void WebBench::ask_reset() {
  if (!image_core_) {
    ask_power_cycle(Command{});
    notice_ = "the host core cannot reset the chip alone: power-cycled";
    return;
  }
  notice_.clear();
  ++resets_;
  bench_.machine().request_system_reset();
}

// Between two runs: the new motor and noise, the pages told that time
// starts again.
void WebBench::power_cycle() {
  // Cleared first, because run() loops on this flag and would otherwise start the bench again
  // after the firmware had stopped.
  power_cycle_ = false;
  if (next_motor_) {
    bench_.motor.set_model(std::move(next_motor_));
    motor_text_ = next_motor_text_.empty() ? kDefaultMotor : next_motor_text_;
  }
  noise_ = next_noise_;
  seed_ = next_seed_;
  faults_.clear();
  // Copied rather than moved: a later power-cycle that names no faults runs with these again.
  for (const MidRunFault &f : next_faults_) {
    faults_.add(f);
  }
  fault_texts_ = next_fault_texts_;
  if (next_image_core_ != image_core_) {
    const std::string error = options_.choose_core(next_image_core_);
    if (error.empty()) {
      image_core_ = next_image_core_;
    } else {
      // On the core it had; the page says why.
      notice_ = error;
      // Without this, each later power-cycle would try the refused core again.
      next_image_core_ = image_core_;
    }
  }
  bench_.motor.set_noise(noise_, seed_);
  ++boot_;
  resets_ = 0;
  publisher_.restart(link_);
  // The run's end closed the trace; a --vcd one stays as it was.
  if (own_trace_) {
    own_trace_ = open_own_trace();
  }
}

// Only the tap on the trace matters here, so the written text is thrown away. A failure costs the
// logic view alone: the bench still runs, and own_trace_ stays false, so later power-cycles do not
// retry.
bool WebBench::open_own_trace() {
  if (!bench_.open_vcd("/dev/null")) {
    std::fprintf(stderr, "veltrano-sim: web: no logic view: %s\n",
                 bench_.vcd.output().error().c_str());
    return false;
  }
  seed_probe();
  return true;
}

// The probe starts from the values the trace opened with.
void WebBench::seed_probe() {
  std::vector<std::uint64_t> values(bench_.vcd.signal_names().size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    values[i] = bench_.vcd.written_value(static_cast<int>(i));
  }
  probe_.restart(std::move(values));
}

namespace {

// Time up to which the trace has surely been written out.
Time written_up_to(Time now) {
  // Two holds behind the present, or 0 for a younger bench, where the subtraction would pass below
  // zero. At five holds it gives three.
  return now > 2 * VcdTrace::kHold ? now - 2 * VcdTrace::kHold : 0;
}

} // namespace

void WebBench::arm_capture(const Command &c) {
  notice_.clear();
  // A trigger of -1 stands for none. An unknown name returns before probe_.arm(), so whatever the
  // probe was doing goes on.
  int trigger = -1;
  if (!c.trigger.empty()) {
    const std::vector<std::string> names = bench_.vcd.signal_names();
    for (std::size_t i = 0; i < names.size(); ++i) {
      const std::string &n = names[i];
      // Takes the full name or the part after a dot: "PA2_TX" matches "chip.PA2_TX" but not
      // "XPA2_TX". The size test keeps the subtractions from wrapping. With several matches the
      // last one wins.
      if ((n == c.trigger || (n.size() > c.trigger.size() &&
                              n.compare(n.size() - c.trigger.size(),
                                        std::string::npos, c.trigger) == 0 &&
                              n[n.size() - c.trigger.size() - 1] == '.')) &&
          bench_.vcd.writes(static_cast<int>(i))) {
        trigger = static_cast<int>(i);
      }
    }
    if (trigger < 0) {
      notice_ = "capture: no traced signal " + c.trigger;
      return;
    }
  }
  probe_.arm(c.window, trigger, written_up_to(bench_.now()));
}

bool WebBench::take_capture() {
  if (!probe_.armed()) {
    return false;
  }
  std::vector<std::string> names = bench_.vcd.signal_names();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!bench_.vcd.writes(static_cast<int>(i))) {
      names[i].clear(); // not traced: never in a capture
    }
  }
  std::optional<LogicCapture> c =
      probe_.take(written_up_to(bench_.now()), names);
  if (!c) {
    return false;
  }
  link_.publish_logic(std::move(*c));
  return true;
}

// Runs inside bench_.run(), so bench time stands still until it returns; the pause loop relies on
// that to hold the bench.
void WebBench::on_frame() {
  link_.take_commands(commands_);
  bool changed = !commands_.empty();
  for (const Command &c : commands_) {
    apply(c);
  }
  while (paused_ && !quit_ && g_signalled == 0) {
    // Held: the pages hear only of what a command changed.
    if (changed) {
      publisher_.frame(status(), link_, true);
    }
    changed = false;
    link_.wait_for_command(kPausePoll);
    link_.take_commands(commands_);
    for (const Command &c : commands_) {
      apply(c);
      changed = true;
    }
    // take_capture() stands on the left because || skips its right side: after a command, a
    // finished capture would otherwise have to wait.
    changed = take_capture() || changed;
    // Moves the pacer's reference along, so that the wall time spent held is not made up after a
    // resume.
    pacer_.anchor();
  }
  if (quit_ || g_signalled != 0) {
    quit_ = true;
    bench_.machine().stop(StopReason::ScriptDone, "left by the user");
  }
  if (power_cycle_) {
    bench_.machine().stop(StopReason::ScriptDone, "power-cycled from a page");
  }
  // A command or a finished capture forces the publish, so the pages see its effect without
  // waiting out the interval.
  changed = take_capture() || changed;
  publisher_.frame(status(), link_, changed);
}

} // namespace sim::web
