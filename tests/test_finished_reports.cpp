// A finished test's report goes out once, whole and with the samples its
// test took, whatever the operator presses in the milliseconds after: a
// regulation started at once, a bounced press that re-arms and restarts the
// step test, a regulation after a harmonic test.
#include <gtest/gtest.h>

#include "serial_fixture.h"
#include "stm32f3xx_it.h"

namespace {

using namespace testing_serial;

constexpr int kTim2 = 16 + 28;

// Counts the whole reports made of `pieces` in `text`, trace lines allowed
// between pieces; anything else in between breaks a report.
std::size_t whole_reports(const std::string &text,
                          const std::vector<std::string> &pieces) {
  std::size_t reports = 0;
  for (std::size_t start = text.find(pieces.front());
       start != std::string::npos;
       start = text.find(pieces.front(), start + 1)) {
    std::size_t at = start, piece = 0;
    while (piece < pieces.size()) {
      if (text.compare(at, pieces[piece].size(), pieces[piece]) == 0) {
        at += pieces[piece].size();
        ++piece;
      } else if (piece > 0 && is_trace_line(text, at)) {
        at += 11;
      } else {
        break;
      }
    }
    reports += piece == pieces.size() ? 1 : 0;
  }
  return reports;
}

std::size_t count(const std::string &hay, const std::string &needle) {
  std::size_t n = 0;
  for (std::size_t at = hay.find(needle); at != std::string::npos;
       at = hay.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

struct NextPress {
  const char *what;
  sim::Time after; // from the tick that finishes the test
  sim::Button button;
  int bounce;
  std::size_t step_reports; // the finished test's, and any the press ran
};

void PrintTo(const NextPress &c, std::ostream *os) {
  *os << c.what;
}

class AfterAStepTest : public ::testing::TestWithParam<NextPress> {};

TEST_P(AfterAStepTest, ReportGoesOutOnceWithItsOwnSamples) {
  const NextPress &c = GetParam();
  sim::Bench bench;
  bench.motor.set_model(sim::make_motor("first-order:K=30,tau=40ms"));
  std::vector<uint16_t> taken(200);
  sim::Timer press(bench.machine().scheduler(),
                   [&] { bench.buttons.press(c.button, c.bounce); });
  bench.machine().on_exception_return([&](int e) {
    if (e == kTim2 && etat == 3 && compteur_Acq == 1 && !press.armed()) {
      for (std::size_t i = 0; i < 200; ++i) {
        taken[i] = Vitesse[i];
      }
      press.arm_in(c.after);
    }
  });
  const auto r =
      bench.run(sim::parse_script("wait 800ms; press up; wait 300ms; press "
                                  "up; until state=3 timeout 2s; wait 400ms"),
                0);
  ASSERT_TRUE(r.ok()) << r.detail;
  const std::string text = bench.terminal.text();
  EXPECT_EQ(count(text, "Identification temporelle"), c.step_reports) << c.what;
  EXPECT_EQ(whole_reports(text, step_pieces(taken)), 1U)
      << c.what << ": the report with the samples its test took";
}

INSTANTIATE_TEST_SUITE_P(
    Table, AfterAStepTest,
    ::testing::Values(
        // Before the loop has seen the finished state at all.
        NextPress{"regulation 1 ms after", kMillisecond, sim::Button::Regul, 0,
                  1},
        NextPress{"regulation 5 ms after", 5 * kMillisecond, sim::Button::Regul,
                  0, 1},
        NextPress{"regulation 10 ms after", 10 * kMillisecond,
                  sim::Button::Regul, 0, 1},
        // While the report's first pieces are going out.
        NextPress{"regulation 20 ms after", 20 * kMillisecond,
                  sim::Button::Regul, 0, 1},
        NextPress{"regulation 30 ms after", 30 * kMillisecond,
                  sim::Button::Regul, 0, 1},
        // A bouncing press re-arms and restarts the step test at once: the
        // new test's samples land in Vitesse from element 0, and the new
        // test is reported after.
        NextPress{"bounced BP_UP 1 ms after", kMillisecond, sim::Button::Up, 1,
                  2},
        NextPress{"harmonic armed 1 ms after", kMillisecond, sim::Button::Down,
                  0, 1}),
    [](const ::testing::TestParamInfo<NextPress> &info) {
      return "case" + std::to_string(info.index);
    });

// The harmonic report, finished by the tick and followed at once by a
// regulation: it still goes out, once and whole. The run is shortened by
// bringing the test to its last frequency.
TEST(AfterAHarmonicTest, ReportGoesOutOnceWhenTheRegulationStartsAtOnce) {
  sim::Bench bench;
  sim::Timer press(bench.machine().scheduler(),
                   [&] { bench.buttons.press(sim::Button::Regul); });
  bench.machine().on_exception_return([&](int e) {
    if (e != kTim2) {
      return;
    }
    if (etat == 5 && cf < Nb_freq - 1) {
      cf = Nb_freq - 1;
      compteur_Acq = 0;
    }
    if (etat == 6 && !press.armed()) {
      press.arm_in(kMillisecond);
    }
  });
  const auto r = bench.run(
      sim::parse_script("wait 800ms; press down; wait 100ms; press down; "
                        "until state=6 timeout 2s; wait 400ms"),
      0);
  ASSERT_TRUE(r.ok()) << r.detail;
  EXPECT_EQ(bench.state(), 7);
  const std::string text = bench.terminal.text();
  EXPECT_EQ(count(text, "Reponse harmonique"), 1U);
  // Trace lines only between pieces: without them the report reads whole.
  std::string report;
  for (std::size_t at = text.find("% Reponse harmonique"); at < text.size();) {
    if (is_trace_line(text, at)) {
      at += 11;
    } else {
      report += text[at++];
    }
  }
  EXPECT_EQ(count(report, ", "), 3U * 14U);
  const std::size_t f_at = report.find("F = [0.20, 0.30"),
                    gain_at = report.find("]; \n\rGain = ["),
                    phase_at = report.find("]; \n\rPhase = [");
  EXPECT_NE(f_at, std::string::npos) << report;
  EXPECT_LT(f_at, gain_at) << report;
  EXPECT_LT(gain_at, phase_at) << report;
  EXPECT_NE(report.find("]; \n\r\n\r", phase_at), std::string::npos) << report;
}

} // namespace
