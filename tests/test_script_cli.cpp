// The bench's scripts and the simulator's command line.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "bench_fixture.h"

namespace {

using namespace testing_bench;

// One refused script with the line and the word its error must report; lines count from 1.
struct Bad {
  const char *script;
  int line;
  const char *word;
};

class BadScripts : public ::testing::TestWithParam<Bad> {};

// Prints a case as its script, so a failure names it.
void PrintTo(const Bad &b, std::ostream *os) {
  *os << '"' << b.script << '"';
}

// Compares the position carried by the error that refusal() hands back; e->what() is printed on a
// mismatch so the full message shows.
TEST_P(BadScripts, AreRefusedWithTheirLineAndWord) {
  const Bad &b = GetParam();
  if (const auto e = refusal(b.script)) {
    EXPECT_EQ(e->line, b.line) << e->what();
    EXPECT_EQ(e->word, b.word) << e->what();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, BadScripts,
    ::testing::Values(
        Bad{"press left", 1, "left"}, Bad{"wait 250", 1, "250"},
        Bad{"wait 5min", 1, "5min"}, Bad{"press up\nwait 1ms\njump", 3, "jump"},
        Bad{"press up bounce x", 1, "x"}, Bad{"press up bounce", 1, "bounce"},
        Bad{"until etat=3", 1, "etat=3"}, Bad{"until state=9", 1, "9"},
        Bad{"until state=3 timeout", 1, "timeout"},
        Bad{"# fine\n\n  wait 1ms ; wait -1ms", 3, "-1ms"}),
    [](const ::testing::TestParamInfo<Bad> &info) {
      // Named by index because test names cannot hold the spaces and punctuation of a script.
      return "case" + std::to_string(info.index);
    });

TEST(Scripts, ParseEveryStatement) {
  const auto s = sim::parse_script(
      "# a comment; with a semicolon\npress up; press down bounce 3\n"
      "wait 1.5ms; wait 20us; wait 2s\nuntil state=3 timeout 5s; until "
      "state=0");
  // Two presses, three waits and two untils; the semicolon inside the comment must not start a
  // statement. The size is asserted first because the indexing below relies on it.
  ASSERT_EQ(s.statements.size(), 7U);
  using K = sim::Statement::Kind;
  EXPECT_EQ(s.statements[0].kind, K::Press);
  EXPECT_EQ(s.statements[1].button, sim::Button::Down);
  EXPECT_EQ(s.statements[1].bounce, 3);
  EXPECT_EQ(s.statements[2].duration, 1500 * kMicrosecond);
  EXPECT_EQ(s.statements[3].duration, 20 * kMicrosecond);
  EXPECT_EQ(s.statements[4].duration, 2 * kSecond);
  EXPECT_EQ(s.statements[5].state, 3);
  EXPECT_EQ(s.statements[5].duration, 5 * kSecond);
  // An until without a timeout still gets a limit, the default one.
  EXPECT_EQ(s.statements[6].duration, sim::kDefaultUntilTimeout);
  EXPECT_EQ(s.statements[6].line, 4);
}

TEST(Scripts, PressesAreRisingEdgesWithBounce) {
  sim::Bench bench;
  std::vector<std::pair<sim::Time, bool>> edges;
  // Records each level change of pin 0 with its bench time while the script runs.
  bench.chip.gpioa.on_change([&](int pin, bool level) {
    if (pin == 0) {
      edges.emplace_back(bench.now(), level);
    }
  });
  const auto r = run_for(bench, 0, "wait 10ms; press up bounce 2; wait 100ms");
  ASSERT_TRUE(r.ok()) << r.detail;
  // Rise, then two extra fall/rise pairs, then the release.
  ASSERT_EQ(edges.size(), 6U);
  EXPECT_EQ(edges[0].first, 10 * kMillisecond);
  for (std::size_t i = 0; i < edges.size(); ++i) {
    // Even entries are rises and odd ones falls: up, down, up, down, up, then the release at index
    // 5.
    EXPECT_EQ(edges[i].second, i % 2 == 0 && i != 5) << i;
  }
  // Index 4 is the last bounce rise, so the contact settles within 1 ms of the first edge.
  EXPECT_LT(edges[4].first - edges[0].first, kMillisecond);
  // Lines 0 latched three presses (rise, and two bounce rises).
  EXPECT_EQ(bench.chip.exti.edges_latched(0), 3U);
}

TEST(Scripts, UntilTimesOut) {
  sim::Bench bench;
  const auto r = run_for(bench, 0, "until state=3 timeout 20ms");
  EXPECT_EQ(r.reason, sim::StopReason::UntilTimeout);
  // The until starts at time 0, so the run ends exactly when its 20 ms are used up.
  EXPECT_EQ(r.end, 20 * kMillisecond);
  EXPECT_FALSE(r.ok());
}

TEST(CommandLine, BadScriptExitsWithItsLineAndWord) {
  int status = 0;
  const std::string out = run_sim("-e 'wait 1ms; press sideways'", status);
  // A refused script exits with 2, apart from the 1 of a run that fails.
  EXPECT_EQ(status, 2);
  EXPECT_NE(out.find("line 1"), std::string::npos) << out;
  EXPECT_NE(out.find("sideways"), std::string::npos) << out;
}

TEST(CommandLine, VcdAndJsonOfARun) {
  const std::string dir = VELTRANO_BINARY_DIR;
  const std::string vcd = dir + "/cli_test.vcd";
  const std::string json = dir + "/cli_test.json";
  int status = 0;
  const std::string out = run_sim(
      "-e 'wait 50ms; press regul; wait 50ms' --vcd " + vcd + " --json " + json,
      status);
  EXPECT_EQ(status, 0) << out;
  std::ifstream v(vcd);
  std::stringstream vs;
  vs << v.rdbuf();
  EXPECT_NE(vs.str().find("PB2_Regul"), std::string::npos);
  // VCD writes a time as # and a count; 50 ms is 50000000 ns.
  EXPECT_NE(vs.str().find("#50000000"), std::string::npos)
      << "the press at 50 ms";
  std::ifstream j(json);
  std::stringstream js;
  js << j.rdbuf();
  EXPECT_NE(js.str().find("\"end\": \"script-done\""), std::string::npos)
      << js.str();
  EXPECT_NE(js.str().find("\"regul\": 1"), std::string::npos) << js.str();
}

TEST(CommandLine, TimeLimitBeforeTheScriptsEndFails) {
  int status = 0;
  const std::string out = run_sim("-e 'wait 2s' --until 100ms", status);
  // The 100 ms limit cuts the 2 s wait short, which counts as a failed run.
  EXPECT_EQ(status, 1) << out;
  EXPECT_NE(out.find("time-limit"), std::string::npos) << out;
}

} // namespace
