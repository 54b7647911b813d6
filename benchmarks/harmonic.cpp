// Accuracy of the harmonic test against the exact response of the sampled
// first-order plant, and the wall time of one full run (153 s of bench
// time). Prints figures; the goals are reported, never enforced here.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <numbers>
#include <string>

#include "bench/bench.h"
#include "main.h"

namespace {

// Largest absolute errors over all test frequencies of one run. They mean something only when `ok`
// is true, as they are computed for an unfinished run too.
struct Errors {
  double gain_db = 0;
  double phase_deg = 0;
  double wall = 0;
  bool ok = false;
};

// Runs the firmware's harmonic test on a fresh bench, then compares its globals G and phase with
// the computed response.
Errors measure(double tau_ms, double noise) {
  sim::Bench bench;
  char motor[64];
  // K=30 must stay equal to the 30.0 in the formula for `h` below.
  std::snprintf(motor, sizeof motor, "first-order:K=30,tau=%gms", tau_ms);
  bench.motor.set_model(sim::make_motor(motor));
  bench.motor.set_noise(noise, 1);
  const auto t0 = std::chrono::steady_clock::now();
  const sim::RunResult r = bench.run(
      sim::parse_script("wait 500ms; press down; wait 50ms; press down; "
                        "until state=6 timeout 200s"));
  Errors e;
  e.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
               .count();
  e.ok = r.ok() && etat == 6;
  // Decay of the plant over one 1 ms sample: tau = 10 ms gives exp(-0.1) = 0.905.
  const double a = std::exp(-1.0 / tau_ms);
  for (int k = 0; k < Nb_freq; ++k) {
    const double w = 6.283054 * f[k] * 1e-3;
    const std::complex<double> z = std::polar(1.0, -w);
    // `z` is already the one-sample delay exp(-jw). As w nears 0, `h` tends to 30, or 29.5 dB.
    const std::complex<double> h = (1.0 - a) * 30.0 * z / (1.0 - a * z);
    const double want_db = 20.0 * std::log10(std::abs(h));
    const double want_deg = std::arg(h) * 180.0 / std::numbers::pi;
    e.gain_db = std::max(e.gain_db, std::abs(G[k] - want_db));
    // Nothing is unwrapped, so phase[k] has to use the same -180 to 180 degree range as std::arg.
    e.phase_deg = std::max(e.phase_deg, std::abs(phase[k] - want_deg));
  }
  return e;
}

} // namespace

// Makes eight runs, four time constants at two noise levels; the exit status is 1 only if one of
// them did not finish.
int main() {
  std::printf("harmonic test against the sampled first-order plant, K = 30\n");
  std::printf("  tau      noise   largest gain error   largest phase error   "
              "wall time\n");
  double worst_db = 0;
  double worst_deg = 0;
  double worst_wall = 0;
  bool all_ok = true;
  for (double noise : {0.0, 5.0}) {
    for (double tau : {5.0, 10.0, 20.0, 40.0}) {
      const Errors e = measure(tau, noise);
      all_ok = all_ok && e.ok;
      std::printf("  %4.0f ms  %3.0f     %8.3f dB          %8.3f deg          "
                  "%.2f s%s\n",
                  tau, noise, e.gain_db, e.phase_deg, e.wall,
                  e.ok ? "" : "  (run did not finish)");
      // Noisy runs are printed but kept out of the accuracy goal; the wall time goal covers them
      // all.
      if (noise == 0.0) {
        worst_db = std::max(worst_db, e.gain_db);
        worst_deg = std::max(worst_deg, e.phase_deg);
      }
      worst_wall = std::max(worst_wall, e.wall);
    }
  }
  std::printf("goal: at most 0.1 dB and 1.5 deg without noise: %.3f dB, %.3f "
              "deg: %s\n",
              worst_db, worst_deg,
              worst_db <= 0.1 && worst_deg <= 1.5 ? "met" : "MISSED");
  std::printf("goal: one full run (153 s of bench time) under 2 s of wall "
              "time: %.2f s: %s\n",
              worst_wall, worst_wall < 2.0 ? "met" : "MISSED");
  return all_ok ? 0 : 1;
}
