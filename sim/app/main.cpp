// veltrano-sim: the instrument's firmware on the simulated bench.
#include <CLI/CLI.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "bench/bench.h"
#include "bench/init_faults.h"
#include "bench/interactive.h"
#include "bench/oled_view.h"
#include "bench/pty_link.h"
#include "bench/script.h"
#include "web/web_bench.h"

namespace {

std::string read_file(const std::string &path) {
  std::ifstream in(path);
  if (!in) {
    throw std::runtime_error("cannot read " + path);
  }
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The whole text must be a finite number.
double parse_number(const char *option, const std::string &text) {
  char *end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || !std::isfinite(v)) {
    throw std::invalid_argument(std::string(option) + " " + text +
                                ": not a number");
  }
  return v;
}

} // namespace

static int run_simulator(int argc, char **argv) {
  CLI::App app{"veltrano-sim: the motor-identification bench, simulated. "
               "Runs the instrument's firmware from reset on a model of its "
               "board, driven by a script."};
  std::string script_text;
  std::string script_file;
  std::string until_text;
  std::string vcd_path;
  std::string json_path;
  auto *opt_e = app.add_option("-e", script_text,
                               "script text: statements separated by ';' "
                               "(press up|down|regul [bounce N]; wait 250ms; "
                               "until state=N [timeout 5s])");
  auto *opt_f = app.add_option("--script", script_file, "script file")
                    ->check(CLI::ExistingFile);
  opt_e->excludes(opt_f);
  app.add_option("--until", until_text,
                 "run until this simulated time (e.g. 2s, 500ms); default: "
                 "the script's end, or 1s without a script");
  app.add_option("--vcd", vcd_path, "write the pin waveforms to a VCD file");
  // Serial link.
  std::string serial_path;
  bool pty = false;
  double pty_wait = 30.0;
  app.add_option("--serial", serial_path,
                 "write the bytes the instrument sends, exactly as sent, to a "
                 "file (- for standard output)");
  app.add_flag("--pty", pty,
               "expose the serial link as a pseudo-terminal (path printed at "
               "start; attach picocom or socat at 230400 8N1); the run starts "
               "once a terminal has opened it, and the link stays open until "
               "the terminal leaves");
  app.add_option("--pty-wait", pty_wait,
                 "seconds to wait for a terminal to attach, and for it to "
                 "leave after the run (default 30)");
  app.add_option("--json", json_path,
                 "write a summary of the run (JSON; - for standard output)");
  // Text display: the OLED panel at the end of the run.
  std::string screen_path;
  bool screen_text = false;
  app.add_option("--screen", screen_path,
                 "write what the OLED panel shows at the end as a PNG");
  app.add_flag("--screen-text", screen_text,
               "print what the OLED panel shows at the end, and its four "
               "text lines as read back");

  // The bench for people.
  bool interactive = false;
  double speed = 1.0;
  int bounce = 0;
  app.add_flag("--interactive", interactive,
               "run the bench in this terminal: panel, LEDs, motor and "
               "serial lines live; keys press the buttons");
  auto *opt_realtime =
      app.add_option("--realtime", speed,
                     "pace the run at real time, or at FACTOR simulated "
                     "seconds per wall second (1/16 to 256)")
          ->expected(0, 1)
          ->default_str("1")
          ->check(CLI::Range(1.0 / 16, 256.0));
  app.add_option(
         "--bounce", bounce,
         "interactive: bounce edges added to every key press (b toggles)")
      ->check(CLI::Range(0, 20));
  // The bench in a browser.
  int web_port = 8080;
  std::string web_bind = "127.0.0.1";
  auto *opt_web =
      app.add_option("--web", web_port,
                     "serve the bench as a web page on PORT (default 8080; 0: "
                     "any free port): panel, LEDs, buttons, live plots and "
                     "the serial terminal; runs until the page's Quit or "
                     "Ctrl-C")
          ->expected(0, 1)
          ->default_str("8080")
          ->check(CLI::Range(0, 65535));
  app.add_option("--web-bind", web_bind,
                 "address the page is served on (default 127.0.0.1: this "
                 "machine only); any other lets anyone on that network press "
                 "the buttons")
      ->needs(opt_web);
  // The motor on the PWM output and its speed sensor.
  std::string motor_text;
  std::string noise_text = "0";
  std::string seed_text = "1";
  double noise_counts = 0.0;
  unsigned seed = 1;
  app.add_option("--motor", motor_text,
                 std::string("motor model: first-order:K=30,tau=40ms (K in "
                             "counts per duty percent) or dc:R=2,L=1mH,Ke=..,"
                             "Kt=..,J=..,B=..,Tc=..,V=12,S=5 (S in counts per "
                             "rad/s); default ") +
                     sim::kDefaultMotor);
  app.add_option("--noise", noise_text,
                 "speed sensor noise, RMS in converter counts (default 0)");
  app.add_option("--seed", seed_text, "seed of the sensor noise (default 1)");
  // LED bargraph.
  std::string leds_path;
  app.add_option("--leds", leds_path,
                 "write a line per change of the LED bar: time, the eight "
                 "LEDs from LED0 ('#' lit, '.' dark) and the pattern in hex "
                 "(- for standard output)");

  // Start-up failures: one platform call of the set-up made to fail.
  std::string fault_name;
  app.add_option("--fault", fault_name,
                 "make one start-up call fail through its model, to see "
                 "Error_Handler (the run then exits with status 1): " +
                     sim::init_fault_names())
      ->check(CLI::Validator(
          [](std::string &name) -> std::string {
            return sim::find_init_fault(name) != nullptr
                       ? std::string()
                       : "unknown fault " + name + "; one of " +
                             sim::init_fault_names();
          },
          "FAULT"));

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    return app.exit(e);
  }

  sim::Script script;
  sim::Time until = 0;
  try {
    if (!script_file.empty()) {
      script_text = read_file(script_file);
    }
    script = sim::parse_script(script_text);
    if (!until_text.empty()) {
      until = sim::parse_duration(until_text);
      if (until == 0) {
        throw std::invalid_argument("--until must be after power-up");
      }
    } else if (script.statements.empty()) {
      until = sim::kSecond;
    }
    noise_counts = parse_number("--noise", noise_text);
    if (noise_counts < 0) {
      throw std::invalid_argument("--noise must be a number of counts >= 0");
    }
    const double seed_value = parse_number("--seed", seed_text);
    if (seed_value < 0 || seed_value > 4294967295.0 ||
        seed_value != std::floor(seed_value)) {
      throw std::invalid_argument("--seed must be a whole number, 0 to "
                                  "4294967295");
    }
    seed = static_cast<unsigned>(seed_value);
  } catch (const sim::ScriptError &e) {
    std::fprintf(stderr, "veltrano-sim: %s\n", e.what());
    return 2;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "veltrano-sim: %s\n", e.what());
    return 2;
  }

  sim::Bench bench;
  try {
    bench.motor.set_model(sim::make_motor(motor_text));
  } catch (const std::invalid_argument &e) {
    std::fprintf(stderr, "veltrano-sim: --motor %s\n", e.what());
    return 2;
  }
  bench.motor.set_noise(noise_counts, seed);
  if (const sim::InitFault *fault = sim::find_init_fault(fault_name)) {
    fault->inject(bench);
    bench.add_summary([fault](nlohmann::json &j) {
      j["fault"] = {
          {"name", fault->name}, {"call", fault->call}, {"what", fault->what}};
    });
  }
  // A waveform trace shows every PWM edge on PB9.
  bench.chip.tim17.set_trace_edges(!vcd_path.empty());
  if (!vcd_path.empty() && !bench.open_vcd(vcd_path)) {
    std::fprintf(stderr, "veltrano-sim: cannot write %s\n", vcd_path.c_str());
    return 2;
  }
  // Serial link.
  sim::SerialFileSink serial_sink;
  if (!serial_path.empty() && !serial_sink.open(serial_path, bench.terminal)) {
    std::fprintf(stderr, "veltrano-sim: cannot write %s\n",
                 serial_path.c_str());
    return 2;
  }
  sim::PtyLink pty_link;
  if (pty) {
    std::string why;
    if (!pty_link.open(bench.terminal, why)) {
      std::fprintf(stderr, "veltrano-sim: %s\n", why.c_str());
      return 2;
    }
    std::fprintf(stderr, "veltrano-sim: serial link on %s (230400 8N1)\n",
                 pty_link.path().c_str());
    std::fflush(stderr);
    if (!pty_link.wait_for_terminal(pty_wait)) {
      std::fprintf(stderr,
                   "veltrano-sim: no terminal opened %s within %.0f s\n",
                   pty_link.path().c_str(), pty_wait);
      return 2;
    }
  }
  if (interactive) {
    if (!script.statements.empty() || !until_text.empty()) {
      std::fprintf(stderr, "veltrano-sim: --interactive takes no script or "
                           "--until\n");
      return 2;
    }
    sim::BenchView view;
    view.serial_bytes = [&bench] { return bench.terminal.text(); };
    view.panel_lines = [&bench] {
      const auto lines = sim::read_oled_lines(bench.oled);
      return std::vector<std::string>(lines.begin(), lines.end());
    };
    view.led_pattern = [&bench] { return bench.leds.pattern(); };
    view.motor_counts = [&bench] { return bench.motor.speed_counts(); };
    view.motor_duty = [&bench] { return bench.motor.drive().duty(); };
    view.motor_direction = [&bench] { return bench.motor.direction(); };
    sim::InteractiveBench live(bench, view, {speed, bounce});
    return live.run();
  }
  if (opt_web->count() > 0) {
    if (interactive || !script.statements.empty() || !until_text.empty()) {
      std::fprintf(stderr, "veltrano-sim: --web takes no script, --until or "
                           "--interactive\n");
      return 2;
    }
    sim::web::WebOptions web;
    web.server.address = web_bind;
    web.server.port = static_cast<std::uint16_t>(web_port);
    web.speed = speed;
    web.bounce = bounce;
    return sim::web::WebBench(bench, web).run();
  }
  std::unique_ptr<sim::RealTimePacer> pacer;
  if (opt_realtime->count() > 0) {
    pacer = std::make_unique<sim::RealTimePacer>(bench, speed);
    pacer->start();
  }
  if (!leds_path.empty() && !bench.leds.log_changes_to(leds_path)) {
    std::fprintf(stderr, "veltrano-sim: cannot write %s\n", leds_path.c_str());
    return 2;
  }
  const auto wall_start = std::chrono::steady_clock::now();
  const sim::RunResult result = bench.run(script, until);
  const double wall = std::chrono::duration<double>(
                          std::chrono::steady_clock::now() - wall_start)
                          .count();

  if (pty) {
    pty_link.drain(pty_wait);
  }
  if (!screen_path.empty()) {
    std::string error;
    if (!sim::write_oled_png(bench.oled, screen_path, error)) {
      std::fprintf(stderr, "veltrano-sim: %s\n", error.c_str());
      return 2;
    }
  }
  if (screen_text) {
    std::cout << sim::oled_terminal_picture(bench.oled);
    for (const std::string &line : sim::read_oled_lines(bench.oled)) {
      std::cout << "  " << line << "\n";
    }
  }
  if (json_path == "-") {
    std::cout << bench.summary(result, wall).dump(2) << "\n";
  } else if (!json_path.empty()) {
    std::ofstream out(json_path);
    if (!out) {
      std::fprintf(stderr, "veltrano-sim: cannot write %s\n",
                   json_path.c_str());
      return 2;
    }
    out << bench.summary(result, wall).dump(2) << "\n";
  }
  if (!result.ok()) {
    std::fprintf(stderr, "veltrano-sim: stopped at %.6f s: %s (%s)\n",
                 static_cast<double>(result.end) / sim::kSecond,
                 sim::stop_reason_name(result.reason), result.detail.c_str());
    return 1;
  }
  return 0;
}

// Anything thrown past the checks above is a fault of the bench itself: say
// so in one line rather than abort.
int main(int argc, char **argv) {
  try {
    return run_simulator(argc, argv);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "veltrano-sim: internal error: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "veltrano-sim: internal error\n");
  }
  return 1;
}
