// The flashed image beside the host build: speed over real time for the
// idle bench, a step test, the full harmonic test and a regulation, both
// cores side by side in one run; then the image's own CPU figures of the
// run (worst sampling tick, stack peak, per-handler cycles) beside the
// budget image's figures (docs/engineering.md, from scripts/budget.sh).
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "bench/bench.h"
#include "cpu/image_core.h"

namespace {

struct Scenario {
  const char *name;
  const char *script;
};

constexpr Scenario kScenarios[] = {
    {"idle", "wait 5s"},
    {"step", "wait 800ms; press up; wait 300ms; press up; until state=3 "
             "timeout 2s"},
    {"harmonic", "wait 800ms; press down; wait 100ms; press down; until "
                 "state=6 timeout 200s"},
    {"regulation", "wait 800ms; press regul; wait 5s; press regul; wait 10ms"},
};

struct Outcome {
  double simulated = 0;
  double wall = 0;
  nlohmann::json summary;
};

Outcome run(const Scenario &s, const char *image_path) {
  sim::Bench bench;
  std::unique_ptr<sim::ImageCore> image;
  if (image_path != nullptr) {
    image = std::make_unique<sim::ImageCore>(bench, image_path);
  }
  const auto t0 = std::chrono::steady_clock::now();
  const sim::RunResult r = bench.run(sim::parse_script(s.script));
  Outcome o;
  o.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
               .count();
  o.simulated = static_cast<double>(r.end) / sim::kSecond;
  o.summary = bench.summary(r, o.wall);
  if (!r.ok()) {
    std::printf("  %s on the %s ended: %s (%s)\n", s.name,
                image_path ? "image" : "host", sim::stop_reason_name(r.reason),
                r.detail.c_str());
  }
  return o;
}

// A figure of the budget's table in docs/engineering.md, as last measured.
std::string budget_row(const std::string &doc, const char *label) {
  std::ifstream in(doc);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(label) != std::string::npos && line.rfind("|", 0) == 0) {
      // | label | value | limit | goal |
      const std::size_t a = line.find('|', 1);
      const std::size_t b = line.find('|', a + 1);
      if (a != std::string::npos && b != std::string::npos) {
        return line.substr(a + 1, b - a - 1);
      }
    }
  }
  return "(not found)";
}

} // namespace

int main(int argc, char **argv) {
  const char *image_path =
      argc > 1 ? argv[1] : VELTRANO_SOURCE_DIR "/build/stm32/veltrano.elf";
  std::printf("%-11s %10s | %9s %9s | %9s %9s\n", "scenario", "simulated",
              "host wall", "x real", "image wall", "x real");
  nlohmann::json harmonic, regulation;
  for (const Scenario &s : kScenarios) {
    const Outcome host = run(s, nullptr);
    Outcome img;
    try {
      img = run(s, image_path);
    } catch (const sim::ImageError &e) {
      std::printf("image: %s\n", e.what());
      return 1;
    }
    std::printf("%-11s %9.1fs | %8.2fs %8.0fx | %8.2fs %8.0fx\n", s.name,
                host.simulated, host.wall, host.simulated / host.wall, img.wall,
                img.simulated / img.wall);
    if (std::string(s.name) == "harmonic") {
      harmonic = img.summary["cpu"];
    } else if (std::string(s.name) == "regulation") {
      regulation = img.summary["cpu"];
    }
  }
  std::printf("goals: harmonic on the image <= 5 s wall (30x); step from "
              "power-up <= 0.3 s\n\n");
  const std::string doc = VELTRANO_SOURCE_DIR "/docs/engineering.md";
  auto tick = [](const nlohmann::json &cpu) {
    const auto &t = cpu["TIM2"];
    const auto &d = cpu["DMA1_Channel1"];
    std::printf("  TIM2 %llu entries, %llu/%llu/%llu cycles (min/median/max, "
                "up to %llu instructions); DMA1_Channel1 %llu/%llu/%llu\n",
                t.value("entries", 0ULL), t.value("cycles_min", 0ULL),
                t.value("cycles_median", 0ULL), t.value("cycles_max", 0ULL),
                t.value("instructions_max", 0ULL), d.value("cycles_min", 0ULL),
                d.value("cycles_median", 0ULL), d.value("cycles_max", 0ULL));
    std::printf("  worst tick (TIM2 + its conversion's handler) %llu cycles "
                "(%.1f %% of 8000); stack peak %llu of %llu bytes\n",
                cpu.value("worst_tick_cycles", 0ULL),
                100.0 * cpu.value("worst_tick_cycles", 0ULL) / 8000.0,
                cpu.value("stack_peak_bytes", 0ULL),
                cpu.value("stack_bytes", 0ULL));
  };
  std::printf("image, harmonic test (in-run cycle model):\n");
  tick(harmonic);
  std::printf("budget image (QEMU, high estimate), worst closing tick: %s\n",
              budget_row(doc, "worst harmonic closing tick").c_str());
  std::printf("budget image, worst ordinary harmonic tick: %s\n",
              budget_row(doc, "worst ordinary harmonic tick").c_str());
  std::printf("image, regulation:\n");
  tick(regulation);
  std::printf("budget image, worst regulation sample: %s\n",
              budget_row(doc, "worst regulation sample").c_str());
  std::printf("budget image: painted stack high-water %s\n",
              budget_row(doc, "painted stack").c_str());
  return 0;
}
