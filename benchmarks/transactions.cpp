// Speed of the bench with the buses as transactions against the same runs
// with every SPI and serial edge an event on the pins (the former way), for
// idle, step, harmonic and regulation runs on both motor models; and runs
// with the waveform trace on: its wall time and size, for every signal, for
// choices of signals and for a window. Prints figures and whether both ways
// gave the same serial bytes and LED frames; the goals are reported, never
// enforced.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <sys/stat.h>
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
  const std::pair<const char *, const char *> motors[] = {
      {"first-order", "first-order:K=30,tau=40ms"}, {"dc", ""}};
  bool same_all = true;
  for (const Scenario &s : kScenarios) {
    if (trace_only) {
      break;
    }
    if (&s == kScenarios) {
      std::printf("%-16s %-12s %12s %12s %9s %9s %8s  %s\n", "run", "motor",
                  "edges (s)", "frames (s)", "speed-up", "x real", "events",
                  "same outputs");
    }
    for (const auto &[mname, motor] : motors) {
      if (s.until != 0 && std::string(mname) == "dc") {
        continue; // idle: the motor never turns
      }
      const Outcome old_way = median_run(s, motor, true);
      const Outcome new_way = median_run(s, motor, false);
      const bool same =
          old_way.serial == new_way.serial && old_way.leds == new_way.leds;
      same_all = same_all && same;
      const double x = new_way.simulated / new_way.wall;
      std::printf(
          "%-16s %-12s %12.3f %12.3f %8.1fx %8.0fx %7.2fM  %s%s\n", s.name,
          mname, old_way.wall, new_way.wall, old_way.wall / new_way.wall, x,
          static_cast<double>(new_way.events) / 1e6, same ? "yes" : "NO",
          s.goal > 0 ? (x >= s.goal ? "  (goal met)" : "  (goal MISSED)") : "");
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
    std::printf("serial bytes and LED patterns the same both ways: %s\n",
                same_all ? "yes" : "NO");
  }
  return same_all ? 0 : 1;
}
