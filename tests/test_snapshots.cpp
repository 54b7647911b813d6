// Snapshots of the whole bench running the flashed image: saved at random
// instruction counts of each scenario, run on, restored, and run to the
// end, a run gives the outputs (serial log, LED changes, waveform trace,
// panel, summary) of the straight run, byte for byte; and the debugger's
// reverse-continue on that history stops where a halt is asked.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <unistd.h>

#include "bench/bench.h"
#include "bench/mid_run_faults.h"
#include "bench/motor.h"
#include "bench/oled_view.h"
#include "bench/serial_terminal.h"
#include "core/state_archive.h"
#include "cpu/bench_snapshot.h"
#include "cpu/execution_history.h"
#include "cpu/image_core.h"
#include "gdb/image_target.h"

namespace {

using sim::kMillisecond;
using sim::kSecond;

const std::string kElf =
    std::string(VELTRANO_SOURCE_DIR) + "/build/stm32/veltrano.elf";

struct Scenario {
  const char *name;
  const char *motor;
  const char *script;
  const char *fault; // a mid-run fault, or ""
  double noise = 0;  // counts RMS
};

const Scenario kScenarios[] = {
    {"step", "first-order:K=30,tau=40ms",
     "wait 800ms; press up; wait 300ms; press up; until state=3 timeout 2s; "
     "wait 300ms",
     "", 5.0},
    {"regulation-spi-stall", "",
     "wait 700ms; press regul; wait 500ms; press regul; wait 50ms",
     "spi-stall@900ms+100ms"},
    {"harmonic-abandoned", "first-order:K=30,tau=40ms",
     "wait 5ms; press up; wait 700ms; press down; wait 100ms; press down; "
     "wait 1s; press up bounce 2; wait 200ms",
     "display-no-ack@1200ms+300ms"},
};

struct Outputs {
  std::string serial, leds, vcd, json, screen, terminal;
};

std::string slurp(const std::filesystem::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs a scenario on the image with every output; `session` drives the
// halted core from its reset vector, then the run goes on to its end.
Outputs
run_scenario(const Scenario &sc,
             const std::function<void(sim::Bench &, sim::CortexM &)> &session) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() /
      ("veltrano-snapshots-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  Outputs out;
  {
    sim::Bench bench;
    sim::MidRunFaults faults(bench);
    sim::ImageCore image(bench, kElf);
    bench.motor.set_model(sim::make_motor(sc.motor));
    bench.motor.set_noise(sc.noise, 3);
    if (*sc.fault != 0) {
      faults.add(sim::parse_mid_run_fault(sc.fault));
    }
    bench.chip.tim17.set_trace_edges(true);
    EXPECT_TRUE(bench.open_vcd((dir / "trace.vcd").string()));
    sim::SerialFileSink serial;
    bench.stop_on_failure(serial.output());
    EXPECT_TRUE(serial.open((dir / "serial").string(), bench.terminal));
    bench.stop_on_failure(bench.leds.log());
    EXPECT_TRUE(bench.leds.log_changes_to((dir / "leds").string()));
    image.set_debugger([&] { session(bench, image.cpu()); });
    const sim::RunResult r = bench.run(sim::parse_script(sc.script));
    EXPECT_TRUE(r.ok()) << r.detail;
    (void)serial.output().close();
    (void)bench.leds.log().close();
    nlohmann::json j = bench.summary(r, 0.0);
    j.erase("wall_seconds");
    out.json = j.dump(1);
    for (const std::string &line : sim::read_oled_lines(bench.oled)) {
      out.screen += line + "\n";
    }
    out.terminal = bench.terminal.text();
  }
  out.serial = slurp(dir / "serial");
  out.leds = slurp(dir / "leds");
  out.vcd = slurp(dir / "trace.vcd");
  std::filesystem::remove_all(dir);
  return out;
}

void expect_same(const Outputs &straight, const Outputs &travelled,
                 const std::string &what) {
  EXPECT_EQ(straight.json, travelled.json) << what;
  EXPECT_EQ(straight.serial, travelled.serial) << what;
  EXPECT_EQ(straight.terminal, travelled.terminal) << what;
  EXPECT_EQ(straight.leds, travelled.leds) << what;
  EXPECT_EQ(straight.screen, travelled.screen) << what;
  EXPECT_TRUE(straight.vcd == travelled.vcd)
      << what << ": the traces differ (" << straight.vcd.size() << " and "
      << travelled.vcd.size() << " bytes)";
}

class Snapshots : public ::testing::Test {
protected:
  void SetUp() override {
    if (!std::filesystem::exists(kElf)) {
      GTEST_SKIP() << "no board image at " << kElf;
    }
  }
};

// At each of a few random counts: save, run on a random distance, restore
// (the bench goes back), and go on; the run ends as the straight one did.
TEST_F(Snapshots, RestoredRunsEndAsTheStraightRun) {
  for (const Scenario &sc : kScenarios) {
    std::uint64_t total = 0;
    const Outputs straight =
        run_scenario(sc, [](sim::Bench &, sim::CortexM &) {});
    // The whole run's count, for the points.
    (void)run_scenario(sc, [&](sim::Bench &, sim::CortexM &cpu) {
      try {
        (void)cpu.run_to(~std::uint64_t{0} >> 1);
      } catch (...) {
        total = cpu.instructions();
        throw;
      }
    });
    ASSERT_GT(total, 1000000U) << sc.name;
    std::mt19937_64 rng(std::hash<std::string>{}(sc.name));
    std::vector<std::uint64_t> points;
    for (int i = 0; i < 8; ++i) {
      points.push_back(rng() % (total * 9 / 10));
    }
    std::sort(points.begin(), points.end());
    const Outputs travelled =
        run_scenario(sc, [&](sim::Bench &bench, sim::CortexM &cpu) {
          for (const std::uint64_t p : points) {
            ASSERT_EQ(cpu.run_to(p), sim::CortexM::Halt::Step);
            ASSERT_EQ(cpu.instructions(), p);
            const sim::BenchSnapshot s = sim::save_bench(bench, cpu);
            const std::uint64_t ahead = p + 1 + rng() % (total / 20);
            ASSERT_EQ(cpu.run_to(ahead), sim::CortexM::Halt::Step);
            sim::restore_bench(bench, cpu, s);
            ASSERT_EQ(cpu.instructions(), p);
            ASSERT_EQ(bench.now(), s.time);
          }
        });
    expect_same(straight, travelled, sc.name);
  }
}

// Back to an early snapshot, then forward again to a later one without
// running: the outputs stand where the later one wrote.
TEST_F(Snapshots, RestoringALaterSnapshotAfterGoingBack) {
  const Scenario &sc = kScenarios[0];
  const Outputs straight =
      run_scenario(sc, [](sim::Bench &, sim::CortexM &) {});
  const Outputs travelled =
      run_scenario(sc, [&](sim::Bench &bench, sim::CortexM &cpu) {
        ASSERT_EQ(cpu.run_to(3000000), sim::CortexM::Halt::Step);
        const sim::BenchSnapshot early = sim::save_bench(bench, cpu);
        ASSERT_EQ(cpu.run_to(9000000), sim::CortexM::Halt::Step);
        const sim::BenchSnapshot late = sim::save_bench(bench, cpu);
        sim::restore_bench(bench, cpu, early);
        sim::restore_bench(bench, cpu, late);
        EXPECT_EQ(cpu.instructions(), 9000000U);
      });
  expect_same(straight, travelled, "later snapshot");
}

// Halts at many instruction counts, inside blocks and at their starts, are
// not seen by the run: it ends as the straight one. A count inside an IT
// block halts after the block (the emulator cannot resume inside one).
TEST_F(Snapshots, HaltsAtCountsLeaveTheRunAsItWas) {
  for (const Scenario &sc : kScenarios) {
    const Outputs straight =
        run_scenario(sc, [](sim::Bench &, sim::CortexM &) {});
    std::mt19937_64 rng(std::hash<std::string>{}(sc.name) + 1);
    const Outputs halted =
        run_scenario(sc, [&](sim::Bench &, sim::CortexM &cpu) {
          std::uint64_t p = 0;
          for (int i = 0; i < 40; ++i) {
            p += 1 + rng() % 50000;
            ASSERT_EQ(cpu.run_to(p), sim::CortexM::Halt::Step);
            ASSERT_GE(cpu.instructions(), p);
            ASSERT_LE(cpu.instructions(), p + 4);
            p = cpu.instructions();
          }
        });
    expect_same(straight, halted, sc.name);
  }
}

// A snapshot that does not fit the bench (cut short, or of a bench with
// other parts) is refused whole: the bench stays where it stood.
TEST_F(Snapshots, ASnapshotThatDoesNotFitIsRefusedWhole) {
  const Scenario &sc = kScenarios[0];
  const Outputs straight =
      run_scenario(sc, [](sim::Bench &, sim::CortexM &) {});
  const Outputs refused =
      run_scenario(sc, [&](sim::Bench &bench, sim::CortexM &cpu) {
        ASSERT_EQ(cpu.run_to(2000000), sim::CortexM::Halt::Step);
        sim::BenchSnapshot cut = sim::save_bench(bench, cpu);
        ASSERT_EQ(cpu.run_to(5000000), sim::CortexM::Halt::Step);
        cut.state.resize(cut.state.size() * 3 / 4);
        EXPECT_THROW(sim::restore_bench(bench, cpu, cut), std::runtime_error);
        EXPECT_EQ(cpu.instructions(), 5000000U);
      });
  expect_same(straight, refused, "refused snapshot");
}

} // namespace

namespace {

// What must be the same however a count is reached: the core's registers,
// SRAM, its clock and the bench's, and the machine's whole state (every
// model's registers and internal state, the scheduler, the exceptions).
struct CoreState {
  std::vector<std::uint32_t> registers;
  std::vector<std::uint8_t> sram;
  std::vector<std::uint8_t> machine;
  sim::Time core_time = 0, bench_time = 0;
  bool operator==(const CoreState &) const = default;
};

CoreState state_of(sim::Bench &bench, sim::CortexM &cpu) {
  CoreState s;
  for (int r = 0; r <= static_cast<int>(sim::CoreReg::FAULTMASK); ++r) {
    s.registers.push_back(cpu.reg(static_cast<sim::CoreReg>(r)));
  }
  s.sram.resize(12 * 1024);
  EXPECT_TRUE(cpu.read_memory(0x20000000U, s.sram.data(),
                              static_cast<std::uint32_t>(s.sram.size())));
  sim::StateArchive a(s.machine);
  bench.machine().archive_state(a);
  s.core_time = cpu.core_time();
  s.bench_time = bench.now();
  return s;
}

// 100 random points of a harmonic test: the state reached going back to
// each (from the end, through the recorded history) is the state the run
// going forward had there.
TEST_F(Snapshots, BackwardsEqualsForwardAtRandomPointsOfAHarmonicRun) {
  std::mt19937_64 rng(25);
  std::vector<std::uint64_t> points;
  for (int i = 0; i < 100; ++i) {
    points.push_back(1 + rng() % 300000000U); // the run: some 380 million
  }
  std::sort(points.begin(), points.end());
  std::vector<CoreState> forward;
  sim::Bench bench;
  bench.terminal.keep_bytes(false);
  sim::ImageCore image(bench, kElf);
  sim::CortexM &cpu = image.cpu();
  sim::ExecutionHistory history(bench, cpu);
  image.set_debugger([&] {
    history.start();
    for (const std::uint64_t p : points) {
      history.record_to(p);
      ASSERT_GE(cpu.instructions(), p);
      forward.push_back(state_of(bench, cpu));
    }
    EXPECT_GT(history.snapshots(), 1000U);
    for (std::size_t i = points.size(); i-- > 0;) {
      history.go_to(points[i]);
      const CoreState back = state_of(bench, cpu);
      EXPECT_EQ(back.core_time, forward[i].core_time) << "point " << i;
      EXPECT_EQ(back.registers, forward[i].registers) << "point " << i;
      EXPECT_TRUE(back.sram == forward[i].sram) << "point " << i;
      EXPECT_TRUE(back.machine == forward[i].machine) << "point " << i;
      EXPECT_EQ(back.bench_time, forward[i].bench_time) << "point " << i;
    }
    history.stop();
    // Not the whole test again from the first point.
    bench.machine().stop(sim::StopReason::DebuggerKill, "compared");
  });
  const sim::RunResult r =
      bench.run(sim::parse_script("wait 800ms; press down; wait 100ms; press "
                                  "down; until state=6 timeout 200s"));
  EXPECT_EQ(r.reason, sim::StopReason::DebuggerKill) << r.detail;
  EXPECT_EQ(forward.size(), points.size());
}

} // namespace

namespace {

// A history over its memory budget lets older snapshots go: it stays
// within the budget, and going back still reaches the states the run had.
TEST_F(Snapshots, AHistoryOverItsBudgetKeepsFewerSnapshotsAndStillGoesBack) {
  constexpr std::size_t kBudget = 40 * 32 * 1024; // some 40 snapshots
  std::mt19937_64 rng(7);
  std::vector<std::uint64_t> points;
  for (int i = 0; i < 12; ++i) {
    points.push_back(1 + rng() % 2500000U);
  }
  std::sort(points.begin(), points.end());
  std::vector<CoreState> forward;
  sim::Bench bench;
  sim::ImageCore image(bench, kElf);
  sim::CortexM &cpu = image.cpu();
  sim::ExecutionHistory history(bench, cpu, 10 * kMillisecond, kBudget);
  image.set_debugger([&] {
    history.start();
    for (const std::uint64_t p : points) {
      history.record_to(p);
      forward.push_back(state_of(bench, cpu));
      EXPECT_LE(history.bytes(), kBudget + 64 * 1024);
    }
    EXPECT_LT(history.snapshots(), 60U);
    for (std::size_t i = points.size(); i-- > 0;) {
      history.go_to(points[i]);
      EXPECT_TRUE(state_of(bench, cpu) == forward[i]) << "point " << i;
    }
    bench.machine().stop(sim::StopReason::DebuggerKill, "compared");
  });
  (void)bench.run(sim::parse_script("wait 800ms; press regul; wait 1s"));
  EXPECT_EQ(forward.size(), points.size());
}

// Going back with nothing to stop at, a halt asked (Ctrl-C) is seen between
// two stretches of the history: the core stops, SIGINT, where the last
// stretch searched starts; asked again, it goes on to the history's start.
TEST_F(Snapshots, AReverseContinueStopsWhereAHaltIsAsked) {
  using sim::gdb::StopEvent;
  sim::Bench bench;
  sim::ImageCore image(bench, kElf);
  sim::CortexM &cpu = image.cpu();
  bool ran = false;
  image.set_debugger([&] {
    sim::gdb::ImageTarget target(bench, cpu);
    const std::string at = target.monitor("goto 1s");
    ASSERT_NE(at.find("at bench time 1.0"), std::string::npos) << at;
    int polls = 0;
    const StopEvent stop =
        target.reverse(false, [&polls] { return ++polls == 3; });
    EXPECT_EQ(stop.cause, StopEvent::Cause::Signal);
    EXPECT_EQ(stop.signal, sim::gdb::kSigInt);
    EXPECT_EQ(polls, 3) << "one poll per stretch, none once halted";
    // Three stretches of 100 ms searched back from 1 s.
    EXPECT_NEAR(static_cast<double>(cpu.core_time()) / kSecond, 0.7, 0.005);
    const std::uint64_t there = cpu.instructions();
    const StopEvent on = target.reverse(false, [] { return false; });
    EXPECT_EQ(on.cause, StopEvent::Cause::HistoryStart);
    EXPECT_LT(cpu.instructions(), there);
    ran = true;
    bench.machine().stop(sim::StopReason::DebuggerKill, "compared");
  });
  (void)bench.run(sim::parse_script("wait 2s"));
  EXPECT_TRUE(ran);
}

} // namespace
