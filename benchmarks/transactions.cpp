// Speed of the bench with the buses as transactions against the same runs
// with every SPI and serial edge an event on the pins (the former way), for
// idle, step, harmonic and regulation runs on both motor models; and runs
// with the waveform trace on: its wall time and size, for every signal, for
// choices of signals and for a window (`bench-transactions vcd`: those
// only). Prints figures and whether both ways gave the same serial bytes and
// LED frames; the goals are reported, never enforced.
//
// `bench-transactions --before OLD/veltrano-sim` also runs each scenario on
// an earlier build of the simulator (a worktree of an older commit, built
// with `cmake --preset host && cmake --build build/host --target
// veltrano-sim`) and prints its time and the speed-up side by side; its
// serial log must be the same.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "bench/bench.h"

namespace {

struct Scenario {
  const char *name;
  const char *script;
  sim::Time until;
  double goal; // times faster than real time, 0: none
};

const Scenario kScenarios[] = {
    {"idle 60 s", "", 60 * sim::kSecond, 600},
    {"step",
     "wait 800ms; press up; wait 300ms; press up; until state=3 "
     "timeout 2s; wait 300ms",
     0, 0},
    {"harmonic",
     "wait 800ms; press down; wait 100ms; press down; until "
     "state=6 timeout 200s; wait 300ms",
     0, 300},
    {"regulation 30 s",
     "wait 800ms; press regul; wait 30s; press regul; "
     "wait 5ms",
     0, 150},
};

struct Outcome {
  double wall = 0;
  double simulated = 0;
  std::uint64_t events = 0;
  std::string serial;
  std::vector<std::uint8_t> leds;
};

// A trace's choice of signals and window (none: every 1-bit signal, the
// whole run).
struct TraceChoice {
  const char *what;
  std::vector<std::string> signals;
  sim::Time from = 0, to = sim::kNever;
};

Outcome run(const Scenario &s, const char *motor, bool pins,
            const std::string &vcd = "", const TraceChoice *choice = nullptr) {
  sim::Bench bench;
  bench.motor.set_model(sim::make_motor(motor));
  bench.chip.spi1.set_drive_pins(pins);
  bench.chip.usart2.set_drive_pins(pins);
  Outcome o;
  bench.leds.expander.on_lit(
      [&o](std::uint8_t p, sim::Time) { o.leds.push_back(p); });
  const auto t0 = std::chrono::steady_clock::now();
  if (!vcd.empty()) {
    bench.chip.tim17.set_trace_edges(true);
    if (choice != nullptr) {
      bench.vcd.choose_signals(choice->signals);
      bench.vcd.set_window(choice->from, choice->to);
    }
    (void)bench.open_vcd(vcd);
  }
  const sim::RunResult r = bench.run(sim::parse_script(s.script), s.until);
  o.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
               .count();
  o.simulated = static_cast<double>(r.end) / sim::kSecond;
  o.events = bench.machine().scheduler().events_fired();
  o.serial = bench.terminal.text();
  return o;
}

// The same scenario run by another build of veltrano-sim: its own timing of
// the run (start-up left out, as in-process), its events and, asked for,
// its serial log (writing it costs time: the timed runs go without).
std::optional<Outcome> run_binary(const std::string &sim, const Scenario &s,
                                  const char *motor, bool serial_log) {
  const std::string base = "/tmp/veltrano-before-" + std::to_string(getpid());
  const std::string json = base + ".json", serial = base + ".serial";
  std::vector<std::string> args = {sim, "--json", json};
  if (serial_log) {
    args.insert(args.end(), {"--serial", serial});
  }
  if (*motor != '\0') {
    args.insert(args.end(), {"--motor", motor});
  }
  if (s.until != 0) {
    args.insert(
        args.end(),
        {"--until", std::to_string(s.until / sim::kMillisecond) + "ms"});
  } else {
    args.insert(args.end(), {"-e", s.script});
  }
  std::vector<char *> argv;
  for (std::string &a : args) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  std::fflush(stdout); // or the child writes it out a second time
  const pid_t pid = fork();
  if (pid == 0) {
    std::freopen("/dev/null", "w", stdout);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    return std::nullopt;
  }
  Outcome o;
  try {
    std::ifstream in(json);
    const nlohmann::json j = nlohmann::json::parse(in);
    o.wall = j.at("wall_seconds").get<double>();
    o.simulated = j.at("simulated_seconds").get<double>();
    o.events = j.at("events").get<std::uint64_t>();
  } catch (const std::exception &) {
    return std::nullopt;
  }
  if (serial_log) {
    std::ifstream log(serial, std::ios::binary);
    o.serial.assign(std::istreambuf_iterator<char>(log), {});
    std::remove(serial.c_str());
  }
  std::remove(json.c_str());
  return o;
}

// The median of three runs' wall times, with the serial log of a fourth.
std::optional<Outcome> median_binary(const std::string &sim, const Scenario &s,
                                     const char *motor) {
  std::vector<Outcome> runs;
  for (int k = 0; k < 3; ++k) {
    std::optional<Outcome> o = run_binary(sim, s, motor, false);
    if (!o) {
      return std::nullopt;
    }
    runs.push_back(*o);
  }
  std::sort(runs.begin(), runs.end(),
            [](const Outcome &a, const Outcome &b) { return a.wall < b.wall; });
  const std::optional<Outcome> logged = run_binary(sim, s, motor, true);
  if (!logged) {
    return std::nullopt;
  }
  runs[1].serial = logged->serial;
  return runs[1];
}

// The median of three runs' wall times.
Outcome median_run(const Scenario &s, const char *motor, bool pins) {
  std::vector<Outcome> runs;
  for (int k = 0; k < 3; ++k) {
    runs.push_back(run(s, motor, pins));
  }
  std::sort(runs.begin(), runs.end(),
            [](const Outcome &a, const Outcome &b) { return a.wall < b.wall; });
  return runs[1];
}

} // namespace

// `bench-transactions vcd`: the traced runs only.
int main(int argc, char **argv) {
  const bool trace_only = argc > 1 && std::string(argv[1]) == "vcd";
  std::string before;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--before") {
      before = argv[i + 1];
    }
  }
  const std::pair<const char *, const char *> motors[] = {
      {"first-order", "first-order:K=30,tau=40ms"}, {"dc", ""}};
  if (!trace_only) {
    std::printf("edges: this build with every SPI and serial edge an event; "
                "frames: this build as it runs\n");
    if (!before.empty()) {
      std::printf("before: %s; speed-up: frames against before\n",
                  before.c_str());
    } else {
      std::printf("speed-up: frames against edges (--before OLD/veltrano-sim "
                  "for an earlier build)\n");
    }
    std::printf("%-16s %-12s %10s %10s %10s %9s %9s %8s %8s  %s\n", "run",
                "motor", "before (s)", "edges (s)", "frames (s)", "speed-up",
                "x real", "events", "before", "same outputs");
  }
  bool same_all = true;
  for (const Scenario &s : kScenarios) {
    if (trace_only) {
      break;
    }
    for (const auto &[mname, motor] : motors) {
      const Outcome old_way = median_run(s, motor, true);
      const Outcome new_way = median_run(s, motor, false);
      bool same =
          old_way.serial == new_way.serial && old_way.leds == new_way.leds;
      std::optional<Outcome> earlier;
      if (!before.empty()) {
        earlier = median_binary(before, s, motor);
        same = same && earlier && earlier->serial == new_way.serial;
      }
      same_all = same_all && same;
      const double x = new_way.simulated / new_way.wall;
      // Against the earlier build if given, else against the edges.
      const double reference = earlier ? earlier->wall : old_way.wall;
      char before_s[16] = "-", before_events[16] = "-";
      if (earlier) {
        std::snprintf(before_s, sizeof before_s, "%.3f", earlier->wall);
        std::snprintf(before_events, sizeof before_events, "%.2fM",
                      static_cast<double>(earlier->events) / 1e6);
      }
      std::printf(
          "%-16s %-12s %10s %10.3f %10.3f %8.1fx %8.0fx %7.2fM %8s  %s%s\n",
          s.name, mname, before_s, old_way.wall, new_way.wall,
          reference / new_way.wall, x,
          static_cast<double>(new_way.events) / 1e6, before_events,
          same ? "yes" : "NO",
          s.goal > 0 ? (x >= s.goal ? "  (goal met)" : "  (goal MISSED)") : "");
      std::fflush(stdout);
    }
  }
  // The waveform trace, written to a file as people do (the page cache
  // and the disk's write-back included in the wall time).
  const std::string vcd =
      "/tmp/veltrano-bench-" + std::to_string(getpid()) + ".vcd";
  const std::vector<std::string> no_display = {
      "PA0_BP_UP", "PB1_BP_Down", "PB2_Regul", "PA1",      "PA15_CS",
      "PC6_probe", "PC7",         "PC8",       "PC10_dir", "PC12_dir",
      "PD2_dir",   "PB9_PWM",     "PA2_TX",    "PB3_SCK",  "PB5_MOSI",
      "PB4_MISO",  "PA3_RX",      "leds",      "handlers"};
  std::vector<std::string> slow = no_display;
  slow.erase(std::find(slow.begin(), slow.end(), "PB9_PWM"));
  const TraceChoice choices[] = {
      {"every 1-bit signal", {}},
      {"all but the display's SCL, SDA", no_display},
      {"all but SCL, SDA and the PWM", slow},
      {"every signal, 10 s window from 60 s",
       {},
       60 * sim::kSecond,
       70 * sim::kSecond},
  };
  const Scenario regulation = {"regulation 30 s", kScenarios[3].script, 0, 0};
  std::printf("\nwith --vcd (default motor):\n%-16s %-38s %9s %8s %10s %10s\n",
              "run", "signals", "wall (s)", "x real", "trace (MB)",
              "MB/bench s");
  for (const Scenario *s : {&kScenarios[2], &regulation}) {
    for (const TraceChoice &c : choices) {
      if (s == &regulation && &c != &choices[0]) {
        continue;
      }
      const Outcome t = run(*s, "", false, vcd, &c);
      struct stat st {};
      const double mb = stat(vcd.c_str(), &st) == 0
                            ? static_cast<double>(st.st_size) / 1e6
                            : 0.0;
      std::remove(vcd.c_str());
      const double span =
          std::min(t.simulated, static_cast<double>(c.to) / sim::kSecond) -
          static_cast<double>(c.from) / sim::kSecond;
      const double x = t.simulated / t.wall;
      std::printf("%-16s %-38s %9.2f %7.1fx %10.1f %10.2f%s\n", s->name, c.what,
                  t.wall, x, mb, mb / span,
                  s == &kScenarios[2] && &c == &choices[0]
                      ? (x >= 50 ? "  (goal 50x met)" : "  (goal 50x MISSED)")
                      : "");
    }
  }
  if (!trace_only) {
    std::printf("serial bytes and LED patterns the same both ways%s: %s\n",
                before.empty() ? "" : " (and the serial log as before)",
                same_all ? "yes" : "NO");
  }
  return same_all ? 0 : 1;
}
