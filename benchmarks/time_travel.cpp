// Going back in time on the image, as GDB asks it through the debugger's
// target: the wall time of reverse-stepi at points all through a 30 s
// regulation, of reverse-continue to the previous hit of a breakpoint on
// TIM2_IRQHandler, and the memory the history holds for a whole harmonic
// test.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "cpu/image_core.h"
#include "gdb/image_target.h"

namespace {

// The firmware must already be built at this path, since the image core loads it from there.
const std::string kElf =
    std::string(VELTRANO_SOURCE_DIR) + "/build/stm32/veltrano.elf";

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
      .count();
}

// Passed to each resume and reverse as the interrupt poll; it always answers no, so no run is cut
// short from outside.
const std::function<bool()> kNoInterrupt = [] { return false; };

// Times are in seconds. `ok` starts true and is only ever and-ed with further checks, so one wrong
// landing keeps it false to the end.
struct Figures {
  std::vector<double> stepi, cont;
  std::size_t history_bytes = 0, snapshots = 0;
  double bench_seconds = 0, wall_seconds = 0;
  bool ok = true;
};

// Runs `script` on the image with the debugger's target and `session`.
void with_target(const std::string &script,
                 const std::function<void(sim::gdb::ImageTarget &,
                                          sim::ImageCore &)> &session) {
  sim::Bench bench;
  // Only times and history sizes are reported here, so the serial bytes need not be kept.
  bench.terminal.keep_bytes(false);
  sim::ImageCore image(bench, kElf);
  sim::gdb::ImageTarget target(bench, image.cpu());
  // The session runs as a callback inside bench.run below, so the references it captures are still
  // alive. Bench, image and target are declared in order of dependence and destroyed in reverse.
  image.set_debugger([&] {
    session(target, image);
    target.detach();
    target.finish_session();
  });
  (void)bench.run(sim::parse_script(script));
}

// Takes 30 reverse-stepi times (three at each of ten points) and ten reverse-continue times, all
// in one debugger session.
void regulation(Figures &f) {
  with_target(
      "wait 800ms; press regul; wait 30s",
      [&](sim::gdb::ImageTarget &target, sim::ImageCore &image) {
        const std::uint32_t tick = image.image().symbol("TIM2_IRQHandler");
        for (int i = 1; i <= 10; ++i) {
          // From 3.75 s (i = 1) to 30.3 s (i = 10), inside the regulation that the script starts
          // at about 0.8 s and holds for 30 s.
          const double at = 0.8 + 2.95 * i; // through the 30 s
          char go[40];
          std::snprintf(go, sizeof go, "goto %.3fs", at);
          (void)target.monitor(go);
          // Each step starts where the one before landed, so the three go successively further
          // back.
          for (int k = 0; k < 3; ++k) {
            const std::uint64_t before = image.cpu().instructions();
            const auto t0 = std::chrono::steady_clock::now();
            (void)target.reverse(true, kNoInterrupt);
            f.stepi.push_back(seconds_since(t0));
            // A step back must lower the count of executed instructions.
            f.ok = f.ok && image.cpu().instructions() < before;
          }
          (void)target.insert_break(sim::gdb::BreakKind::Hardware, tick, 2);
          // The next hit, then the one after: back to the first.
          (void)target.resume(false, kNoInterrupt);
          // The core stands on the breakpoint after the first hit; this lets the next resume move
          // past it to the second.
          image.cpu().resume_over_breakpoint();
          (void)target.resume(false, kNoInterrupt);
          // The clock starts after both forward runs, so only the way back is timed.
          const auto t0 = std::chrono::steady_clock::now();
          const sim::gdb::StopEvent e = target.reverse(false, kNoInterrupt);
          f.cont.push_back(seconds_since(t0));
          // Bit 0 is masked on both sides because a Thumb function's symbol carries it set, while
          // the program counter may not.
          f.ok = f.ok && e.cause == sim::gdb::StopEvent::Cause::HardwareBreak &&
                 (image.cpu().pc() & ~1U) == (tick & ~1U);
          (void)target.remove_break(sim::gdb::BreakKind::Hardware, tick, 2);
        }
      });
}

void harmonic(Figures &f) {
  const auto t0 = std::chrono::steady_clock::now();
  with_target("wait 800ms; press down; wait 100ms; press down; "
              "until state=6 timeout 200s; wait 300ms",
              [&](sim::gdb::ImageTarget &target, sim::ImageCore &image) {
                (void)target.monitor("goto 154s");
                // Read inside the session, because the target and its history are gone once
                // with_target returns.
                f.history_bytes = target.history().bytes();
                f.snapshots = target.history().snapshots();
                f.bench_seconds =
                    static_cast<double>(image.cpu().core_time()) / sim::kSecond;
              });
  // Includes setting up the bench and loading the image as well as the run itself.
  f.wall_seconds = seconds_since(t0);
}

double worst(const std::vector<double> &v) {
  // max_element of an empty vector gives end(), which must not be dereferenced.
  return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end());
}

// Takes a copy, as sorting would reorder the caller's samples. With an even count it gives the
// upper middle one: index 15 of 30.
double median(std::vector<double> v) {
  if (v.empty()) {
    return 0.0;
  }
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

} // namespace

int main() {
  Figures f;
  regulation(f);
  harmonic(f);
  const double mb = static_cast<double>(f.history_bytes) / (1024.0 * 1024.0);
  std::printf("history: a snapshot every %.0f ms of bench time\n",
              static_cast<double>(sim::ExecutionHistory::kDefaultPeriod) /
                  sim::kMillisecond);
  std::printf("reverse-stepi in a 30 s regulation (%zu, at 10 points): "
              "worst %.1f ms, median %.1f ms (goal at most 100 ms: %s)\n",
              f.stepi.size(), worst(f.stepi) * 1e3, median(f.stepi) * 1e3,
              worst(f.stepi) <= 0.1 ? "met" : "not met");
  std::printf("reverse-continue to the previous TIM2_IRQHandler hit (%zu): "
              "worst %.1f ms, median %.1f ms (goal at most 300 ms: %s)\n",
              f.cont.size(), worst(f.cont) * 1e3, median(f.cont) * 1e3,
              worst(f.cont) <= 0.3 ? "met" : "not met");
  std::printf("history of a whole harmonic test (%.1f s of bench time, %zu "
              "snapshots, recorded in %.2f s of wall time): %.1f MB, %.1f kB "
              "a snapshot (goal at most 64 MB: %s)\n",
              f.bench_seconds, f.snapshots, f.wall_seconds, mb,
              f.snapshots ? static_cast<double>(f.history_bytes) / 1024.0 /
                                static_cast<double>(f.snapshots)
                          : 0.0,
              mb <= 64.0 ? "met" : "not met");
  if (!f.ok) {
    std::printf("a reverse step or continue did not land where it should\n");
  }
  // Missed goals are only printed; the exit status depends on the landings alone.
  return f.ok ? 0 : 1;
}
