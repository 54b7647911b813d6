// Speed of the bench with the buses as transactions against the same runs
// with every SPI and serial edge an event on the pins (the former way), for
// idle, step, harmonic and regulation runs on both motor models; and a run
// with the waveform trace on. Prints figures and whether both ways gave the
// same serial bytes and LED frames; the goals are reported, never enforced.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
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

Outcome run(const Scenario &s, const char *motor, bool pins,
            const std::string &vcd = "") {
  sim::Bench bench;
  bench.motor.set_model(sim::make_motor(motor));
  bench.chip.spi1.set_drive_pins(pins);
  bench.chip.usart2.set_drive_pins(pins);
  Outcome o;
  bench.leds.expander.on_lit(
      [&o](std::uint8_t p, sim::Time) { o.leds.push_back(p); });
  if (!vcd.empty()) {
    bench.chip.tim17.set_trace_edges(true);
    (void)bench.open_vcd(vcd);
  }
  const auto t0 = std::chrono::steady_clock::now();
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

int main() {
  const std::pair<const char *, const char *> motors[] = {
      {"first-order", "first-order:K=30,tau=40ms"}, {"dc", ""}};
  std::printf("%-16s %-12s %12s %12s %9s %9s %8s  %s\n", "run", "motor",
              "edges (s)", "frames (s)", "speed-up", "x real", "events",
              "same outputs");
  bool same_all = true;
  for (const Scenario &s : kScenarios) {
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
  const std::string vcd =
      "/tmp/veltrano-bench-" + std::to_string(getpid()) + ".vcd";
  const Scenario traced = {"regulation 5 s",
                           "wait 800ms; press regul; "
                           "wait 5s",
                           0, 50};
  const Outcome t = run(traced, "", false, vcd);
  std::remove(vcd.c_str());
  std::printf("with --vcd: %s, default motor: %.3f s, %.0fx real time "
              "(goal for a harmonic test 50x)\n",
              traced.name, t.wall, t.simulated / t.wall);
  std::printf("serial bytes and LED patterns the same both ways: %s\n",
              same_all ? "yes" : "NO");
  return same_all ? 0 : 1;
}
