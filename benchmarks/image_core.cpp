// The flashed image beside the host build: speed over real time for the
// idle bench, a step test, the full harmonic test and a regulation, both
// cores side by side in one run; then the image's own CPU figures of the
// run (worst sampling tick, stack peak, per-handler cycles) beside the
// budget image's figures (docs/engineering.md, from scripts/budget.sh).
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <unicorn/unicorn.h>

#include "bench/bench.h"
#include "cpu/cycle_profile.h"
#include "cpu/image_core.h"
#include "gdb/image_target.h"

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
  std::uint64_t sram_accesses = 0;
  std::uint64_t uart_wait_cycles = 0; // in the conversion handler
};

Outcome run(const Scenario &s, const char *image_path, bool profiled = false) {
  sim::Bench bench;
  std::unique_ptr<sim::ImageCore> image;
  std::unique_ptr<sim::CycleProfile> profile;
  if (image_path != nullptr) {
    image = std::make_unique<sim::ImageCore>(bench, image_path);
    if (profiled) {
      const sim::MemoryLayout &m = image->image().layout();
      profile = std::make_unique<sim::CycleProfile>(m.flash_base, m.flash_size);
      image->cpu().set_profile(profile.get());
    }
  }
  const auto t0 = std::chrono::steady_clock::now();
  const sim::RunResult r = bench.run(sim::parse_script(s.script));
  Outcome o;
  o.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
               .count();
  o.simulated = static_cast<double>(r.end) / sim::kSecond;
  o.summary = bench.summary(r, o.wall);
  if (image) {
    o.sram_accesses = image->cpu().sram_accesses();
  }
  if (profile) {
    o.uart_wait_cycles = profile->executed_in(
        image->image(), "wait_flag", sim::CpuFigures::kConversionException);
  }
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

// The harmonic test on the image with four breakpoints set where the code
// never goes (as a debugger leaves them): the wall time.
double harmonic_with_breakpoints(const char *image_path) {
  sim::Bench bench;
  sim::ImageCore image(bench, image_path);
  for (const char *f : {"BusFault_Handler", "HardFault_Handler",
                        "MemManage_Handler", "UsageFault_Handler"}) {
    image.cpu().set_breakpoint(image.image().symbol(f));
  }
  const auto t0 = std::chrono::steady_clock::now();
  const sim::RunResult r = bench.run(sim::parse_script(kScenarios[2].script));
  if (!r.ok()) {
    std::printf("  harmonic with breakpoints ended: %s\n", r.detail.c_str());
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
      .count();
}

// A breakpoint on the tick handler that GDB resumes at once, `stops` times,
// through the debugger's target as GDB drives it (breakpoints out, a step
// off the breakpoint, breakpoints in, continue): the wall time of the stops,
// less that of the same bench time run freely.
double breakpoint_stops(const char *image_path, int stops, int &hits) {
  sim::Bench bench;
  sim::ImageCore image(bench, image_path);
  sim::gdb::ImageTarget target(bench, image.cpu());
  const std::uint32_t tick = image.image().symbol("SysTick_Handler");
  double wall = 0;
  image.set_debugger([&] {
    const auto never = [] { return false; };
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < stops; ++i) {
      target.insert_break(sim::gdb::BreakKind::Hardware, tick, 2);
      const sim::gdb::StopEvent e = target.resume(false, never);
      hits += e.cause == sim::gdb::StopEvent::Cause::HardwareBreak ? 1 : 0;
      target.remove_break(sim::gdb::BreakKind::Hardware, tick, 2);
      (void)target.resume(true, never);
    }
    wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
               .count();
    target.detach();
  });
  const sim::Time end = static_cast<sim::Time>(stops + 10) * sim::kMillisecond;
  (void)bench.run(sim::parse_script("wait 1ms"), end);
  return wall;
}

// Unicorn alone, no hooks: nanoseconds per SRAM access (a store and
// a load a loop pass) with SRAM as an MMIO region over a host array (as
// the core maps it) and as plain RAM (uc_mem_map_ptr), whose stores take
// the emulator's self-modifying-code check every time.
struct SramCost {
  double mmio_ns = 0, plain_ns = 0;
};

double loop_seconds(bool mmio, bool memory, std::uint32_t passes) {
  // loop: str r0, [r1]; ldr r2, [r1]; subs r3, #1; bne loop; bkpt
  // (without memory: two movs in their place)
  const std::uint16_t with[] = {0x6008, 0x680A, 0x3B01, 0xD1FB, 0xBE00};
  const std::uint16_t without[] = {0x4600, 0x4612, 0x3B01, 0xD1FB, 0xBE00};
  static std::vector<std::uint8_t> sram(0x3000);
  uc_engine *uc = nullptr;
  uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc);
  uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M4);
  uc_mem_map(uc, 0x08000000, 0x1000, UC_PROT_ALL);
  uc_mem_write(uc, 0x08000000, memory ? with : without, sizeof with);
  if (mmio) {
    uc_mmio_map(
        uc, 0x20000000, sram.size(),
        [](uc_engine *, std::uint64_t off, unsigned, void *) -> std::uint64_t {
          std::uint32_t v;
          std::memcpy(&v, sram.data() + off, 4);
          return v;
        },
        nullptr,
        [](uc_engine *, std::uint64_t off, unsigned, std::uint64_t v, void *) {
          const auto w = static_cast<std::uint32_t>(v);
          std::memcpy(sram.data() + off, &w, 4);
        },
        nullptr);
  } else {
    uc_mem_map_ptr(uc, 0x20000000, sram.size(), UC_PROT_READ | UC_PROT_WRITE,
                   sram.data());
  }
  uc_hook h;
  uc_cb_hookintr_t stop = [](uc_engine *e, std::uint32_t, void *) {
    uc_emu_stop(e);
  };
  uc_hook_add(uc, &h, UC_HOOK_INTR, reinterpret_cast<void *>(stop), nullptr, 1,
              0);
  std::uint32_t r1 = 0x20000100, r3 = passes;
  uc_reg_write(uc, UC_ARM_REG_R1, &r1);
  uc_reg_write(uc, UC_ARM_REG_R3, &r3);
  const auto t0 = std::chrono::steady_clock::now();
  uc_emu_start(uc, 0x08000001, 0x08001000, 0, 0);
  const double t =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
          .count();
  uc_close(uc);
  return t;
}

std::string uc_version_text() {
  unsigned major = 0, minor = 0;
  const unsigned v = uc_version(&major, &minor);
  char text[32];
  std::snprintf(text, sizeof text, "%u.%u.%u", major, minor, (v >> 8) & 0xFFU);
  return text;
}

SramCost sram_cost() {
  constexpr std::uint32_t kPasses = 4000000;
  const double base = loop_seconds(true, false, kPasses);
  SramCost c;
  c.mmio_ns =
      (loop_seconds(true, true, kPasses) - base) / (2.0 * kPasses) * 1e9;
  c.plain_ns =
      (loop_seconds(false, true, kPasses) - base) / (2.0 * kPasses) * 1e9;
  return c;
}

} // namespace

int main(int argc, char **argv) {
  const char *image_path =
      argc > 1 ? argv[1] : VELTRANO_SOURCE_DIR "/build/stm32/veltrano.elf";
  std::printf("%-11s %10s | %9s %9s | %9s %9s\n", "scenario", "simulated",
              "host wall", "x real", "image wall", "x real");
  nlohmann::json harmonic, regulation;
  Outcome harmonic_image;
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
      harmonic_image = img;
    } else if (std::string(s.name) == "regulation") {
      regulation = img.summary["cpu"];
    }
  }
  std::printf("goals: harmonic on the image <= 3.1 s wall (50x); step from "
              "power-up <= 0.03 s\n");
  const double with_breakpoints = harmonic_with_breakpoints(image_path);
  std::printf("harmonic on the image, four breakpoints set, never hit: %.2f s "
              "(%.0fx; goal 45x)\n",
              with_breakpoints, harmonic_image.simulated / with_breakpoints);
  int hits = 0;
  const double stops = breakpoint_stops(image_path, 2000, hits);
  std::printf("%d breakpoint stops resumed at once (tick handler): %.3f s of "
              "wall time in all (goal: 2000 in <= 1 s)\n",
              hits, stops);
  const SramCost sram = sram_cost();
  std::printf(
      "Unicorn %s: its SRAM path (a loop of stores and loads, no hooks) "
      "%.1f ns per access as MMIO over a host array, %.1f ns as plain RAM (as "
      "the core maps it)\n",
      uc_version_text().c_str(), sram.mmio_ns, sram.plain_ns);
  std::printf("harmonic on the image: %.0f M SRAM accesses through callbacks "
              "(none without a watchpoint)\n\n",
              static_cast<double>(harmonic_image.sram_accesses) / 1e6);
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
  // The trace line goes out from the conversion handler, a character each
  // time TXE sets: the image runs the wait's poll passes until the bench
  // jumps to the character's end (their cycles count), the budget image's
  // UART is plain memory and never waits.
  const Outcome profiled = run(kScenarios[3], image_path, true);
  const auto entries =
      profiled.summary["cpu"]["DMA1_Channel1"].value("entries", 1ULL);
  const double per_entry = static_cast<double>(profiled.uart_wait_cycles) /
                           static_cast<double>(entries);
  std::printf("  of the conversion handler, the trace line's TXE poll passes "
              "(wait_flag): %.0f cycles a sample on average; the worst tick "
              "without them: about %.0f cycles (the budget image's UART never "
              "waits)\n",
              per_entry,
              static_cast<double>(regulation.value("worst_tick_cycles", 0ULL)) -
                  per_entry);
  std::printf("budget image: painted stack high-water %s\n",
              budget_row(doc, "painted stack").c_str());
  return 0;
}
