// veltrano-sim: the instrument's firmware on the simulated bench.
#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "bench/bench.h"
#include "bench/script.h"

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

} // namespace

int main(int argc, char **argv) {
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
  app.add_option("--json", json_path,
                 "write a summary of the run (JSON; - for standard output)");
  // LED bargraph.
  std::string leds_path;
  app.add_option("--leds", leds_path,
                 "write a line per change of the LED bar: time, the eight "
                 "LEDs from LED0 ('#' lit, '.' dark) and the pattern in hex "
                 "(- for standard output)");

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
  } catch (const sim::ScriptError &e) {
    std::fprintf(stderr, "veltrano-sim: %s\n", e.what());
    return 2;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "veltrano-sim: %s\n", e.what());
    return 2;
  }

  sim::Bench bench;
  if (!vcd_path.empty() && !bench.open_vcd(vcd_path)) {
    std::fprintf(stderr, "veltrano-sim: cannot write %s\n", vcd_path.c_str());
    return 2;
  }
  if (!leds_path.empty() && !bench.leds.log_changes_to(leds_path)) {
    std::fprintf(stderr, "veltrano-sim: cannot write %s\n", leds_path.c_str());
    return 2;
  }
  const auto wall_start = std::chrono::steady_clock::now();
  const sim::RunResult result = bench.run(script, until);
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start)
          .count();

  if (json_path == "-") {
    std::cout << bench.summary(result, wall).dump(2) << "\n";
  } else if (!json_path.empty()) {
    std::ofstream out(json_path);
    if (!out) {
      std::fprintf(stderr, "veltrano-sim: cannot write %s\n", json_path.c_str());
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
