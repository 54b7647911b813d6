// Model faults switched on during a run (--fault NAME@TIME[+DURATION]): the
// firmware goes on while the peripheral does not answer, loses what it
// must, recovers once the peripheral answers again, and the summary counts
// what was lost.
#include <gtest/gtest.h>

#include <fstream>

#include "bench/mid_run_faults.h"
#include "bench/oled_view.h"
#include "serial_fixture.h"
#include "stm32f3xx_it.h"

namespace {

using namespace testing_serial;

uint64_t lost(sim::Bench &bench, const sim::RunResult &r) {
  const nlohmann::json j = bench.summary(r, 0.0);
  return j.at("mid_run_faults").at(0).at("lost").get<uint64_t>();
}

std::size_t count(const std::string &hay, const std::string &needle) {
  std::size_t n = 0;
  for (std::size_t at = hay.find(needle); at != std::string::npos;
       at = hay.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

const std::vector<std::string> kStepDone = {
    "Done. Bis?", "BP_UP 2* Id. temp", "BP_Down 2* Id. fr", "BP_Left Regul."};

// The display stops acknowledging while a step test runs: the screens of
// that time are lost, the test and its report are not, and the panel shows
// the finished screen once it answers again.
TEST(MidRunFault, DisplayNotAcknowledging) {
  sim::Bench bench;
  sim::MidRunFaults faults(bench);
  faults.add(sim::parse_mid_run_fault("display-no-ack@1s+400ms"));
  const auto r =
      bench.run(sim::parse_script("wait 800ms; press up; wait 300ms; press up; "
                                  "until state=3 timeout 2s; wait 500ms"),
                0);
  ASSERT_TRUE(r.ok()) << r.detail;
  EXPECT_GT(lost(bench, r), 10U) << "every pass's transfer refused";
  EXPECT_EQ(count(bench.terminal.text(), "Identification temporelle"), 1U);
  const auto lines = sim::read_oled_lines(bench.oled);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.end()), kStepDone);
}

// SPI1 stops clocking during a regulation: each LED write is lost after its
// 2 ms time-out with interrupts masked no longer than that, the regulation
// and its trace go on, and the bar shows the duty again afterwards.
TEST(MidRunFault, SpiNeverCompleting) {
  sim::Bench bench;
  sim::MidRunFaults faults(bench);
  faults.add(sim::parse_mid_run_fault("spi-stall@1s+200ms"));
  std::uint64_t sent_at_fault_end = 0;
  sim::Timer probe(bench.machine().scheduler(), [&] {
    sent_at_fault_end = bench.sample_probe.trace_lines_sent();
  });
  bench.add_power_up([&] { probe.arm_at(1200 * kMillisecond); });
  const auto r =
      bench.run(sim::parse_script("wait 800ms; press regul; wait 700ms"), 0);
  ASSERT_TRUE(r.ok()) << r.detail;
  EXPECT_EQ(bench.state(), 7);
  EXPECT_GT(lost(bench, r), 20U) << "LED frames lost during the fault";
  EXPECT_GT(bench.sample_probe.trace_lines_sent(), sent_at_fault_end + 250U)
      << "the regulation goes on after the fault";
  const uint32_t duty = bench.chip.tim17.ccr1();
  EXPECT_EQ(bench.leds.pattern(), Led[(duty * 8U) / 100U])
      << "the bar follows the duty again";
}

// The summary's entries for the faults of a regulation run.
nlohmann::json regulation_with(const std::vector<const char *> &faults_given,
                               const char *script) {
  sim::Bench bench;
  sim::MidRunFaults faults(bench);
  for (const char *f : faults_given) {
    faults.add(sim::parse_mid_run_fault(f));
  }
  const auto r = bench.run(sim::parse_script(script), 0);
  EXPECT_TRUE(r.ok()) << r.detail;
  return bench.summary(r, 0.0).at("mid_run_faults");
}

// Two stalls of one bus: each counts what was lost from its own start to
// the end of the run, so the first holds the second's losses and its own,
// and its own are those of a run with the first alone.
TEST(MidRunFault, EachCountsItsLossesFromItsOwnStart) {
  const char *script = "wait 800ms; press regul; wait 700ms";
  const auto both =
      regulation_with({"spi-stall@1s+100ms", "spi-stall@1300ms+60ms"}, script);
  const auto alone = regulation_with({"spi-stall@1s+100ms"}, script);
  const auto first = both.at(0).at("lost").get<std::uint64_t>();
  const auto second = both.at(1).at("lost").get<std::uint64_t>();
  // One LED write lost every 2 ms time-out.
  EXPECT_GE(second, 25U);
  EXPECT_LE(second, 31U);
  EXPECT_EQ(first, alone.at(0).at("lost").get<std::uint64_t>() + second);
  EXPECT_GE(both.at(1).at("ticks_missed").get<std::int64_t>(), 25);
  EXPECT_LE(both.at(1).at("ticks_missed").get<std::int64_t>(), 31);
}

// The bench powered up again (a second run on it): a fault not reached in
// that run has not begun, and counts nothing from the earlier run.
TEST(MidRunFault, ANewRunStartsWithNoFaultBegun) {
  sim::Bench bench;
  sim::MidRunFaults faults(bench);
  faults.add(sim::parse_mid_run_fault("spi-stall@1s+100ms"));
  const auto whole =
      bench.run(sim::parse_script("wait 800ms; press regul; wait 500ms"), 0);
  ASSERT_TRUE(whole.ok()) << whole.detail;
  const nlohmann::json seen = bench.summary(whole, 0.0).at("mid_run_faults");
  EXPECT_TRUE(seen.at(0).at("begun").get<bool>());
  EXPECT_GT(seen.at(0).at("lost").get<std::uint64_t>(), 20U);

  const auto early =
      bench.run(sim::parse_script("wait 800ms; press regul; wait 100ms"), 0);
  ASSERT_TRUE(early.ok()) << early.detail;
  const nlohmann::json f = bench.summary(early, 0.0).at("mid_run_faults").at(0);
  EXPECT_FALSE(f.at("begun").get<bool>());
  EXPECT_EQ(f.at("lost").get<std::uint64_t>(), 0U);
  EXPECT_EQ(f.at("ticks_missed").get<std::int64_t>(), 0);
  EXPECT_EQ(bench.leds.expander.malformed(), 0U) << "the bus worked";
}

// Faults cleared between two runs (as a page's power-cycle does), one of
// them switched on to the end: the next run has a working display.
TEST(MidRunFault, ClearedFaultsAreSwitchedOff) {
  sim::Bench bench;
  sim::MidRunFaults faults(bench);
  faults.add(sim::parse_mid_run_fault("display-no-ack@700ms"));
  ASSERT_TRUE(bench.run(sim::parse_script("wait 1s"), 0).ok());
  const std::uint64_t nacks = bench.chip.i2c1.nacks();
  EXPECT_GT(nacks, 0U);
  faults.clear();
  ASSERT_TRUE(bench.run(sim::parse_script("wait 1s"), 0).ok());
  EXPECT_EQ(bench.chip.i2c1.nacks(), 0U);
  const auto lines = sim::read_oled_lines(bench.oled);
  EXPECT_EQ(lines[0], "Veltrano v.0.5");
  EXPECT_FALSE(bench.summary({}, 0.0).contains("mid_run_faults"));
}

// The serial link stalls during a step report: the report is cut at the
// piece that timed out, the loop goes on at once, and the next test's
// report comes out whole once the link answers again.
TEST(MidRunFault, SerialLinkNeverCompleting) {
  sim::Bench bench;
  sim::MidRunFaults faults(bench);
  // The report starts about 1.30 s into the run and takes some 55 ms: the
  // stall comes among its numbers.
  faults.add(sim::parse_mid_run_fault("serial-stall@1320ms+1500ms"));
  const auto r = bench.run(
      sim::parse_script("wait 800ms; press up; wait 300ms; press up; "
                        "until state=3 timeout 2s; wait 2s; press up; wait "
                        "300ms; press up; until state=3 timeout 2s; "
                        "wait 300ms"),
      0);
  ASSERT_TRUE(r.ok()) << r.detail;
  EXPECT_EQ(lost(bench, r), 1U) << "one piece, and with it the report";
  const std::string text = bench.terminal.text();
  EXPECT_EQ(count(text, "Identification temporelle"), 2U);
  EXPECT_EQ(count(text, "]; \n\n\r"), 1U) << "only the second report ends";
  const std::vector<uint16_t> second(Vitesse_Rapport, Vitesse_Rapport + 200);
  std::string whole;
  for (const std::string &p : step_pieces(second)) {
    whole += p;
  }
  EXPECT_NE(text.find(whole), std::string::npos);
}

uint64_t ticks_missed(sim::Bench &bench, const sim::RunResult &r) {
  const nlohmann::json j = bench.summary(r, 0.0);
  return j.at("mid_run_faults").at(0).at("ticks_missed").get<uint64_t>();
}

struct RegulationStall {
  const char *fault;
  uint64_t lines_cut;        // by the transmit's 1000 ms time-out
  uint64_t ticks_missed_min; // the handler held in the transmit meanwhile
  uint64_t ticks_missed_max;
};

// The serial link stalls while the regulation streams its trace, shorter
// and longer than the transmit's time-out: the regulation goes on, whole
// trace lines come again from the end of the stall to the end of the run,
// and the summary counts the lines cut and the ticks the handler missed
// while it waited.
TEST(MidRunFault, SerialStallDuringARegulation) {
  const RegulationStall cases[] = {
      {"serial-stall@1s+300ms", 0, 290, 300},
      {"serial-stall@1s+1500ms", 1, 1490, 1500},
      {"serial-stall@1000250us+2500ms", 2, 2490, 2500},
  };
  for (const RegulationStall &c : cases) {
    sim::Bench bench;
    sim::MidRunFaults faults(bench);
    const sim::MidRunFault f = sim::parse_mid_run_fault(c.fault);
    faults.add(f);
    const sim::Time stall_end = f.at + f.duration;
    const auto r =
        bench.run(sim::parse_script("wait 800ms; press regul; wait 4200ms"), 0);
    ASSERT_TRUE(r.ok()) << c.fault << ": " << r.detail;
    EXPECT_EQ(bench.state(), 7) << c.fault;
    EXPECT_EQ(lost(bench, r), c.lines_cut) << c.fault;
    const uint64_t missed = ticks_missed(bench, r);
    EXPECT_GE(missed, c.ticks_missed_min) << c.fault;
    EXPECT_LE(missed, c.ticks_missed_max) << c.fault;
    // From 2 ms after the stall, one whole line per millisecond.
    std::string after;
    for (const sim::SerialTerminal::Byte &b : bench.terminal.bytes()) {
      if (b.start >= stall_end + 2 * kMillisecond) {
        after.push_back(static_cast<char>(b.value));
      }
    }
    const std::size_t first = after.find("\r\n");
    ASSERT_NE(first, std::string::npos) << c.fault << ": nothing after";
    const std::string lines = after.substr(first + 2);
    const sim::Time left = 5 * kSecond - stall_end;
    EXPECT_GE(lines.size(),
              11U * static_cast<std::size_t>(left / kMillisecond - 5))
        << c.fault;
    for (std::size_t at = 0; at + 11 <= lines.size(); at += 11) {
      const std::string line = lines.substr(at, 11);
      ASSERT_TRUE(line[3] == ',' && line.substr(9) == "\r\n")
          << c.fault << ": " << line;
    }
  }
}

struct StateCase {
  const char *state;
  const char *script; // leaves the instrument in that state
  const char *fault_at;
};

// Each fault, longer than any time-out, in each state the operator can
// leave the instrument in: once it is over the instrument answers every
// button, and a step test afterwards is shown and reported whole.
TEST(MidRunFault, EveryFaultInEveryStateLeavesAWorkingInstrument) {
  const StateCase states[] = {
      {"start-up", "wait 1ms", "300ms"},
      {"splash", "wait 800ms", "900ms"},
      {"step armed", "wait 800ms; press up", "900ms"},
      {"step running", "wait 800ms; press up; wait 300ms; press up", "1110ms"},
      {"step done",
       "wait 800ms; press up; wait 300ms; press up; until state=3 timeout 2s",
       "1500ms"},
      {"harmonic armed", "wait 800ms; press down", "900ms"},
      {"harmonic running", "wait 800ms; press down; wait 100ms; press down",
       "1000ms"},
      {"regulation", "wait 800ms; press regul", "1000ms"},
      {"regulation stopped", "wait 800ms; press regul; wait 100ms; press regul",
       "1000ms"},
  };
  // From any state: arm the harmonic test (or stop it), then a step test.
  const std::string after =
      "; wait 3s; press down; wait 300ms; press up; wait 300ms; press up; "
      "until state=3 timeout 2s; wait 300ms";
  for (const sim::MidRunFaultKind &kind : sim::mid_run_fault_kinds()) {
    for (const StateCase &c : states) {
      const std::string what = std::string(kind.name) + " in " + c.state;
      sim::Bench bench;
      sim::MidRunFaults faults(bench);
      faults.add(sim::parse_mid_run_fault(std::string(kind.name) + "@" +
                                          c.fault_at + "+1500ms"));
      const auto r = bench.run(sim::parse_script(c.script + after), 0);
      ASSERT_TRUE(r.ok()) << what << ": " << r.detail;
      const auto lines = sim::read_oled_lines(bench.oled);
      EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.end()), kStepDone)
          << what;
      const std::vector<uint16_t> samples(Vitesse_Rapport,
                                          Vitesse_Rapport + 200);
      std::string report;
      for (const std::string &p : step_pieces(samples)) {
        report += p;
      }
      const std::string text = bench.terminal.text();
      ASSERT_GE(text.size(), report.size()) << what;
      EXPECT_EQ(text.substr(text.size() - report.size()), report) << what;
    }
  }
}

// From the command line: the fault's window and its count in the JSON, and
// the run ends as the script does.
TEST(MidRunFault, FromTheCommandLine) {
  const std::string json =
      std::string(VELTRANO_BINARY_DIR) + "/mid_run_fault_test.json";
  int status = -1;
  const std::string out = run_sim(
      "-e 'wait 800ms; press regul; wait 500ms' --fault spi-stall@1s+100ms "
      "--json " +
          json,
      status);
  ASSERT_EQ(status, 0) << out;
  std::ifstream in(json);
  const nlohmann::json j = nlohmann::json::parse(in);
  ASSERT_EQ(j.at("mid_run_faults").size(), 1U);
  const nlohmann::json &f = j.at("mid_run_faults").at(0);
  EXPECT_EQ(f.at("name"), "spi-stall");
  EXPECT_DOUBLE_EQ(f.at("at_s").get<double>(), 1.0);
  EXPECT_DOUBLE_EQ(f.at("until_s").get<double>(), 1.1);
  EXPECT_GT(f.at("lost").get<uint64_t>(), 10U);
  EXPECT_EQ(f.at("lost_what"), "expander frames lost");
  EXPECT_EQ(j.at("end"), "script-done");
}

struct BadFault {
  const char *arg;
  const char *message;
};

TEST(MidRunFault, BadSpecificationsAreRefused) {
  const BadFault cases[] = {
      {"spi-stall@", "expected NAME@TIME"},
      {"spi-stall@1s+", "expected NAME@TIME"},
      {"spi-stall@1s+0ms", "expected NAME@TIME"},
      {"spi-stall@soon", "expected NAME@TIME"},
      {"spi-stall@100000s", "longer than the bench's bound of 24 h"},
      {"spi-stall@1s+0ms", "a fault lasts more than 0"},
      {"usart-no-teack@1s", "a start-up fault takes no time"},
      {"nope@1s", "unknown fault nope"},
  };
  for (const BadFault &c : cases) {
    int status = -1;
    const std::string out =
        run_sim(std::string("--fault '") + c.arg + "'", status);
    EXPECT_EQ(status, 2) << c.arg << ": " << out;
    EXPECT_NE(out.find(c.message), std::string::npos) << c.arg << ": " << out;
  }
}

} // namespace
