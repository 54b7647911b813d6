// The banner and the two measurement reports as the PC receives them, and
// the one-shot report flag of the operator loop. The tests set the shared
// measurements and the state from bench events, as the handlers would.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

#include <spawn.h>
#include <sys/wait.h>

#include "bench/pty_link.h"
#include "serial_fixture.h"
#include "stm32f3xx_it.h"

// POSIX leaves it to the program to declare environ. The socat test hands it to posix_spawnp so
// that the child gets this process's environment, PATH included.
extern char **environ;

namespace {

using namespace testing_serial;

// Formats one number through the host's printf, so an infinity or a NaN comes out as "inf", "-inf"
// or "nan", the words the harmonic test looks for. The buffer holds 63 characters and the
// terminator; snprintf cuts anything longer.
std::string format(const char *fmt, double v) {
  char b[64];
  std::snprintf(b, sizeof b, fmt, v);
  return b;
}

// Builds the expected harmonic report, one string for each transmission. Each vector takes 16
// pieces: an opening with the first value, 14 values with a leading comma, and a closing. Three
// vectors make the 48 bursts that the test counts. The frequencies are read from the shared f at
// the time of the call; g and ph must hold 15 values each.
std::vector<std::string> harmonic_pieces(const std::vector<float> &g,
                                         const std::vector<float> &ph) {
  std::vector<std::string> p = {
      "% Reponse harmonique. \n\r% Gain en dB et Phase en degres\n\rF = [" +
      format("%2.2f", static_cast<double>(f[0]))};
  for (int i = 1; i < 15; ++i) {
    p.push_back(format(", %2.2f", static_cast<double>(f[i])));
  }
  p.push_back("]; \n\r");
  p.push_back(format("Gain = [%.2f", static_cast<double>(g[0])));
  for (int i = 1; i < 15; ++i) {
    p.push_back(format(", %.2f", static_cast<double>(g[i])));
  }
  p.push_back("]; \n\r");
  p.push_back(format("Phase = [%.2f", static_cast<double>(ph[0])));
  for (int i = 1; i < 15; ++i) {
    p.push_back(format(", %.2f", static_cast<double>(ph[i])));
  }
  p.push_back("]; \n\r\n\r");
  return p;
}

std::string join(const std::vector<std::string> &pieces) {
  std::string s;
  for (const auto &p : pieces) {
    s += p;
  }
  return s;
}

// The worked example's samples, with a ramp in between.
std::vector<uint16_t> example_samples() {
  std::vector<uint16_t> v(200);
  for (int i = 0; i < 200; ++i) {
    // The modulo keeps each sample within 0 to 4095: i = 80 gives 4060, and i = 81 gives 4097,
    // which wraps to 1.
    v[i] = static_cast<uint16_t>((1100 + 37 * i) % 4096);
  }
  // These four values overwrite the ramp and must come after it. The step test quotes 812, 815,
  // 1023 and 1490 literally, so a change here needs the same change there.
  v[0] = 812;
  v[1] = 815;
  v[2] = 1023;
  v[199] = 1490;
  return v;
}

// Stores the samples first and sets the finished state last, so that whoever sees etat at 3 finds
// the whole vector in place. The vector must hold at least 200 values.
void finish_step(const std::vector<uint16_t> &v) {
  for (int i = 0; i < 200; ++i) {
    Vitesse[i] = v[i];
  }
  etat = 3;
}

const float kInf = std::numeric_limits<float>::infinity();
const float kNan = std::numeric_limits<float>::quiet_NaN();

// Values with more than two decimals, so that rounding shows in the text: i = 2 gives -2.6875,
// printed as -2.69. The special values sit inside the vector, at 7 and 9, so each is printed with
// a comma on both sides.
std::vector<float> example_gains() {
  std::vector<float> g(15);
  for (int i = 0; i < 15; ++i) {
    g[i] = -0.75f * static_cast<float>(i * i) + 0.3125f;
  }
  g[0] = -1.5234f;
  g[1] = -2.1f;
  g[7] = kInf; // a frequency whose sums came out empty
  g[9] = kNan;
  return g;
}

// Phases falling by 6 degrees a step, -8.17 at i = 1. Index 12 holds the negative infinity, which
// the gains do not cover.
std::vector<float> example_phases() {
  std::vector<float> ph(15);
  for (int i = 0; i < 15; ++i) {
    ph[i] = -6.0f * static_cast<float>(i) - 2.17f;
  }
  ph[0] = -8.314f;
  ph[12] = -kInf;
  return ph;
}

// The harmonic counterpart of finish_step: both vectors are filled before etat becomes 6. Each
// argument must hold at least 15 values.
void finish_harmonic(const std::vector<float> &g,
                     const std::vector<float> &ph) {
  for (int i = 0; i < 15; ++i) {
    G[i] = g[i];
    phase[i] = ph[i];
  }
  etat = 6;
}

// Runs with an empty script, so no button is pressed and what happens to the measurements and the
// state comes from the events a test has scheduled.
sim::RunResult run(sim::Bench &bench, sim::Time until) {
  return bench.run(sim::parse_script(""), until);
}

// Counts matches, moving on by one character after each, so overlapping ones count too: "aa" is
// found twice in "aaa". The needles used here cannot overlap themselves.
std::size_t count(const std::string &hay, const std::string &needle) {
  std::size_t n = 0;
  for (std::size_t at = hay.find(needle); at != std::string::npos;
       at = hay.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

TEST(Reports, BannerOnceAfterTheStatusPinsAndNothingElse) {
  sim::Bench bench;
  // Zero stands for "not seen yet", so the callback keeps the first rise of pin 6 and ignores
  // later ones.
  sim::Time pc6_set = 0;
  bench.chip.gpioc.on_change([&](int pin, bool high) {
    if (pin == 6 && high && pc6_set == 0) {
      pc6_set = bench.now();
    }
  });
  const auto r = run(bench, 3 * kSecond);
  ASSERT_TRUE(r.ok()) << r.detail;
  EXPECT_EQ(bench.terminal.text(), banner());
  EXPECT_EQ(bench.chip.usart2.bursts(), 1U) << "one transmission";
  ASSERT_FALSE(bench.terminal.bytes().empty());
  EXPECT_GT(bench.terminal.bytes().front().start, pc6_set)
      << "the banner follows the status pins (and the LED chase after them)";
}

TEST(Reports, StepReportByteForByte) {
  sim::Bench bench;
  Schedule s(bench);
  const auto v = example_samples();
  // The lambda holds v by reference and runs only inside run(), so v has to stay alive until the
  // run is over.
  s.at(10 * kMillisecond, [&] { finish_step(v); });
  const auto r = run(bench, 5 * kSecond);
  ASSERT_TRUE(r.ok()) << r.detail;
  const std::string log = bench.terminal.text();
  // Guards the substr below, which throws when its start lies beyond the end of the log.
  ASSERT_GE(log.size(), banner().size());
  const std::string report = log.substr(banner().size());
  EXPECT_EQ(report, join(step_pieces(v)));
  // The worked example, literally.
  EXPECT_EQ(report.rfind("% ----------------Identification temporelle "
                         "----------- \n\r% Reponse indicielle de r = 40% a "
                         "r = 100% \n\r% Periode d'echantillonnage Te = "
                         "1ms\n\rVitesse = [812, 815, 1023, ",
                         0),
            0U);
  EXPECT_EQ(report.substr(report.size() - 12), ", 1490]; \n\n\r");
  EXPECT_EQ(count(report, ", "), 199U) << "200 numbers";
  // The first 1 is the banner's own transmission; the 204 are the report's pieces.
  EXPECT_EQ(bench.chip.usart2.bursts(), 1U + 204U) << "one piece each";
}

TEST(Reports, HarmonicReportByteForByteWithInfiniteAndNanInPlace) {
  sim::Bench bench;
  Schedule s(bench);
  const auto g = example_gains();
  const auto ph = example_phases();
  s.at(10 * kMillisecond, [&] { finish_harmonic(g, ph); });
  const auto r = run(bench, 5 * kSecond);
  ASSERT_TRUE(r.ok()) << r.detail;
  const std::string report = bench.terminal.text().substr(banner().size());
  EXPECT_EQ(report, join(harmonic_pieces(g, ph)));
  EXPECT_EQ(report.rfind("% Reponse harmonique. \n\r% Gain en dB et Phase en "
                         "degres\n\rF = [0.20, 0.30, 0.44, 0.65, 0.97, 1.44, "
                         "2.13, 3.16, 4.69, 6.96, 10.32, 15.32, 22.72, 33.70, "
                         "50.00]; \n\rGain = [-1.52, -2.10, ",
                         0),
            0U);
  // Checks the seam between two vectors: the gains are closed and the phases opened with nothing
  // else between them.
  EXPECT_NE(report.find("]; \n\rPhase = [-8.31, "), std::string::npos);
  EXPECT_NE(report.find(", inf, "), std::string::npos);
  EXPECT_NE(report.find(", nan, "), std::string::npos);
  EXPECT_NE(report.find(", -inf, "), std::string::npos);
  EXPECT_EQ(report.substr(report.size() - 7), "]; \n\r\n\r");
  // Fifteen values need 14 separators, so 42 in all. The headings contain no comma followed by a
  // space and add nothing to the count.
  EXPECT_EQ(count(report, ", "), 3U * 14U) << "three vectors of 15";
  EXPECT_EQ(bench.chip.usart2.bursts(), 1U + 48U) << "one piece each";
}

struct FlagCase {
  const char *what;
  std::vector<int> states; // each held long enough for the loop to see it
  std::size_t step_reports;
  std::size_t harmonic_reports;
};

// GoogleTest finds this overload through the argument's namespace and shows the case's description
// in place of the raw bytes of the struct.
void PrintTo(const FlagCase &c, std::ostream *os) {
  *os << c.what;
}

class ReportFlag : public ::testing::TestWithParam<FlagCase> {};

// Steps etat through the listed states, 300 ms apart from 10 ms on: 10, 310, 610 ms and so forth.
// Only the state is set, not the measurements, so reports are counted by a phrase from their
// heading and their numbers are not checked.
TEST_P(ReportFlag, OneReportPerFinishedTest) {
  const FlagCase &c = GetParam();
  sim::Bench bench;
  Schedule s(bench);
  const sim::Time hold = 300 * kMillisecond;
  for (std::size_t i = 0; i < c.states.size(); ++i) {
    const int st = c.states[i];
    // st is captured by value because the loop variable is gone by the time the event runs.
    s.at(10 * kMillisecond + i * hold,
         [st] { etat = static_cast<uint16_t>(st); });
  }
  // The run grows with the list, so the last state has 5 s or more for its report: six states give
  // 6.8 s.
  const auto r = run(bench, 5 * kSecond + c.states.size() * hold);
  ASSERT_TRUE(r.ok()) << r.detail;
  const std::string log = bench.terminal.text();
  EXPECT_EQ(count(log, "Identification temporelle"), c.step_reports) << c.what;
  EXPECT_EQ(count(log, "Reponse harmonique"), c.harmonic_reports) << c.what;
}

// Read together, the cases give the rule of the flag. A first 3 with nothing before it is
// reported, so the flag starts armed; a report uses it up; a running state re-arms it, 2 alone
// being enough. States 7 and 8 do not, and neither does going straight from 3 to 6.
INSTANTIATE_TEST_SUITE_P(
    Table, ReportFlag,
    ::testing::Values(
        FlagCase{"a step test", {1, 2, 3}, 1, 0},
        // A bounced start press carries 3 to 1 to 2 between two passes: the
        // loop sees 2 only, and the second test is still reported.
        FlagCase{"bounced start after a report", {1, 2, 3, 2, 3}, 2, 0},
        FlagCase{"re-armed step test", {1, 2, 3, 1, 2, 3}, 2, 0},
        FlagCase{"harmonic twice", {4, 5, 6, 4, 5, 6}, 0, 2},
        FlagCase{"step then harmonic", {1, 2, 3, 4, 5, 6}, 1, 1},
        // Regulation in between does not re-arm a report.
        FlagCase{"regulation between", {3, 7, 8, 3}, 1, 0},
        // Two finished tests with no arming or running state seen between.
        FlagCase{"no arming seen", {3, 6}, 1, 0},
        FlagCase{"idle and regulation send nothing", {0, 7, 8, 0}, 0, 0}),
    [](const ::testing::TestParamInfo<FlagCase> &info) {
      // Test names may hold only letters, digits and underscores, so the index is used instead of
      // the description with its spaces.
      return "case" + std::to_string(info.index);
    });

TEST(Reports, FinishedStateShownForMinutesSendsOnce) {
  sim::Bench bench;
  Schedule s(bench);
  s.at(10 * kMillisecond, [] { finish_step(example_samples()); });
  const auto r = run(bench, 130 * kSecond);
  ASSERT_TRUE(r.ok()) << r.detail;
  // Shows that the finished state stood to the end of the run; had it changed, a single report
  // would prove little.
  EXPECT_EQ(bench.state(), 3);
  EXPECT_EQ(count(bench.terminal.text(), "Identification temporelle"), 1U);
  EXPECT_EQ(bench.chip.usart2.bursts(), 1U + 204U);
}

// The regulation's trace line, sent from the sample handler every
// millisecond while a report is on its way.
constexpr int kTraceIrq = 11;
const char kTrace[] = "d=40,v=812\r\n";

// Sends the 12 characters without the terminating zero that sizeof counts. The status is dropped
// because the tests read refusals from TxRefusedCount.
void trace_handler() {
  (void)HAL_UART_Transmit(&huart2, reinterpret_cast<const uint8_t *>(kTrace),
                          sizeof kTrace - 1, 1000U);
}

// Reads `log` as the pieces in order with whole trace lines between them;
// returns the trace lines found between two pieces.
std::size_t traces_between_pieces(const std::string &log,
                                  const std::vector<std::string> &pieces) {
  // Walks the log once, taking the next expected piece if it matches and otherwise a whole trace
  // line. Traces ahead of the first piece or after the last are accepted but not counted: piece,
  // trace, piece, trace gives 1 for two pieces.
  std::size_t at = 0, piece = 0, between = 0;
  const std::string trace = kTrace;
  while (at < log.size()) {
    if (piece < pieces.size() &&
        log.compare(at, pieces[piece].size(), pieces[piece]) == 0) {
      at += pieces[piece].size();
      ++piece;
    } else if (log.compare(at, trace.size(), trace) == 0) {
      at += trace.size();
      if (piece > 0 && piece < pieces.size()) {
        ++between;
      }
    } else {
      // A torn piece or trace ends the walk, since nothing after it can be lined up again.
      // ADD_FAILURE is used because the fatal assertions cannot stand in a function that returns a
      // value.
      ADD_FAILURE() << "neither piece " << piece
                    << " nor a whole trace line at byte " << at << ": \""
                    << log.substr(at, 40) << "\"";
      return between;
    }
  }
  // Catches a log that stops early: the loop ends at the last byte even when pieces are still due.
  EXPECT_EQ(piece, pieces.size()) << "every piece came through";
  return between;
}

// Schedules one interrupt request per millisecond, with `to` excluded. The caller's 5.333 ms to
// 400 ms gives 395 attempts, the last at 399.333 ms.
void every_millisecond_trace(Schedule &s, sim::ExceptionModel &ex,
                             sim::Time from, sim::Time to) {
  for (sim::Time t = from; t < to; t += kMillisecond) {
    s.at(t, [&ex] {
      ex.set_enabled(kTraceIrq, true); // power-up disables every line
      ex.set_pending(16 + kTraceIrq);
    });
  }
}

// The firmware's step report with trace lines attempted every millisecond.
// In the simulation formatting a number takes no time, so the link is never
// free between two pieces and every attempt meets a piece on its way.
TEST(Reports, TraceLinesDuringAReportNeverLandInsideAPiece) {
  sim::Bench bench;
  Schedule s(bench);
  auto &ex = bench.machine().exceptions();
  ex.override_vector(16 + kTraceIrq, trace_handler);
  const auto v = example_samples();
  s.at(10 * kMillisecond, [&] { finish_step(v); });
  every_millisecond_trace(s, ex, 5 * kMillisecond + 333 * kMicrosecond,
                          400 * kMillisecond);
  const auto r = run(bench, 5 * kSecond);
  ASSERT_TRUE(r.ok()) << r.detail;
  (void)traces_between_pieces(bench.terminal.text().substr(banner().size()),
                              step_pieces(v));
  EXPECT_GT(huart2.TxRefusedCount, 10U) << "attempts met a piece on its way";
}

// Pieces sent as the report sends them, with the time the board takes to
// format each number between them: trace lines then appear between pieces,
// whole, and never inside one.
TEST(Reports, TraceLineAttemptedBetweenPiecesAppearsBetweenThem) {
  sim::Bench bench;
  start_link(bench);
  auto &ex = bench.machine().exceptions();
  ex.override_vector(16 + kTraceIrq, trace_handler);
  ex.set_enabled(kTraceIrq, true);
  // Keeps the timers alive until they have fired, as an armed timer that is destroyed no longer
  // fires. The pointers keep each timer at a fixed address while the vector grows.
  std::vector<std::unique_ptr<sim::Timer>> owned;
  const auto pieces = step_pieces(example_samples());
  const auto r = bench.call([&] {
    // Arms 80 timers, from 0.777 ms to 79.777 ms after the start, before the first piece is sent.
    for (sim::Time t = bench.now() + 777 * kMicrosecond;
         t < bench.now() + 80 * kMillisecond; t += kMillisecond) {
      owned.push_back(
          std::make_unique<sim::Timer>(bench.machine().scheduler(), [&ex] {
            ex.set_pending(16 + kTraceIrq);
          }));
      owned.back()->arm_at(t);
    }
    for (const std::string &p : pieces) {
      // About 40 us of formatting: register reads that are not a poll.
      for (int i = 0; i < 160; ++i) {
        // Each read takes a core cycle of 125 ns, so 160 rounds of two make the 40 us. Two
        // different registers are read in turn because repeated reads of one would look like
        // polling.
        const uint32_t a = USART2->CR1;
        const uint32_t b = USART2->BRR;
        (void)a;
        (void)b;
      }
      (void)transmit(p);
    }
  });
  ASSERT_EQ(r.reason, sim::StopReason::None) << r.detail;
  EXPECT_GT(traces_between_pieces(bench.terminal.text(), pieces), 3U);
  EXPECT_GT(huart2.TxRefusedCount, 3U);
}

// A real terminal program on the pseudo-terminal receives the step report
// exactly as the bench's own capture has it.
TEST(Terminal, StepReportThroughAPseudoTerminalReadBySocat) {
  if (std::system("command -v socat >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "socat is not installed";
  }
  sim::Bench bench;
  sim::PtyLink pty;
  std::string why;
  ASSERT_TRUE(pty.open(bench.terminal, why)) << why;
  const std::string out =
      std::string(VELTRANO_BINARY_DIR) + "/socat-step-report.bin";
  // Removes the capture of an earlier run, which could otherwise pass for this one's.
  std::remove(out.c_str());
  // rawer keeps the terminal layer from translating the line ends, which would break the
  // comparison byte for byte. With -u data flows only from the pseudo-terminal to the file, and -T
  // 1.5 ends socat after 1.5 s without data, which lets waitpid return.
  const std::string from = "OPEN:" + pty.path() + ",rawer,b230400,cs8";
  const std::string to = "CREATE:" + out;
  const char *argv[] = {"socat",      "-T",       "1.5",  "-u",
                        from.c_str(), to.c_str(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawnp(&pid, "socat", nullptr, nullptr,
                         const_cast<char *const *>(argv), environ),
            0);
  // The simulation may start only once socat has the terminal open, so that the first bytes have a
  // reader.
  ASSERT_TRUE(pty.wait_for_terminal(20.0))
      << "socat did not open " << pty.path();

  Schedule s(bench);
  const auto v = example_samples();
  s.at(10 * kMillisecond, [&] { finish_step(v); });
  const auto r = run(bench, 5 * kSecond);
  ASSERT_TRUE(r.ok()) << r.detail;
  // Empties the link before waiting for socat; the file is complete only after socat has exited.
  pty.drain(20.0);
  int status = 0;
  waitpid(pid, &status, 0);

  std::ifstream in(out, std::ios::binary);
  ASSERT_TRUE(in) << "socat wrote nothing";
  const std::string got((std::istreambuf_iterator<char>(in)),
                        std::istreambuf_iterator<char>());
  // The first comparison checks the path through the pseudo-terminal, the second that the bench's
  // capture is itself the expected text.
  EXPECT_EQ(got, bench.terminal.text());
  EXPECT_EQ(got, banner() + join(step_pieces(v)));
  EXPECT_EQ(pty.bytes_dropped(), 0U);
}

// The log runs as a script in GNU Octave and yields the vectors sent.
TEST(LogAsScript, OctaveReadsTheStepAndHarmonicVectors) {
  if (std::system("command -v octave-cli >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "octave-cli is not installed: the log was not run as a "
                    "script";
  }
  sim::Bench bench;
  Schedule s(bench);
  const auto v = example_samples();
  std::vector<float> g(15), ph(15);
  for (int i = 0; i < 15; ++i) {
    g[i] = -0.4f * static_cast<float>(i * i) - 1.0f / 3.0f;
    ph[i] = -7.25f * static_cast<float>(i) - 0.126f;
  }
  g[14] = -kInf;
  s.at(10 * kMillisecond, [&] { finish_step(v); });
  // The arming state between the two tests re-arms the report flag. Without it the state would go
  // from 3 to 6 and the harmonic vectors would not be sent.
  s.at(400 * kMillisecond, [] { etat = 4; });
  s.at(700 * kMillisecond, [&] { finish_harmonic(g, ph); });
  const auto r = run(bench, 6 * kSecond);
  ASSERT_TRUE(r.ok()) << r.detail;

  const std::string dir = std::string(VELTRANO_BINARY_DIR) + "/octave-log";
  ASSERT_EQ(std::system(("mkdir -p " + dir).c_str()), 0);
  const std::string log_path = dir + "/mesures.m";
  const std::string out_path = dir + "/values.txt";
  {
    // The reports as the operator captures them after the start-up banner.
    std::ofstream log(log_path, std::ios::binary);
    log << bench.terminal.text().substr(banner().size());
  }
  std::remove(out_path.c_str());
  // Writes one line per vector: name, rows, columns, then the values. Seventeen significant digits
  // let a double be read back unchanged. Octave's strings use single quotes because the shell
  // command wraps the whole expression in double quotes.
  const std::string eval =
      "run('" + log_path + "'); fid = fopen('" + out_path +
      "', 'w'); "
      "for n = {'Vitesse', 'F', 'Gain', 'Phase'}; x = eval(n{1}); "
      "fprintf(fid, '%s %d %d', n{1}, size(x, 1), size(x, 2)); "
      "fprintf(fid, ' %.17g', x); fprintf(fid, '\\n'); end; fclose(fid);";
  const std::string cmd =
      "octave-cli --no-gui --norc --quiet --eval \"" + eval + "\" 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;

  std::ifstream in(out_path);
  ASSERT_TRUE(in) << "octave wrote nothing";
  // Each call consumes one line of the file, so the calls below must keep the order of the names
  // in the Octave loop.
  auto expect_vector = [&](const std::string &name, std::size_t n,
                           const std::function<double(std::size_t)> &sent) {
    std::string line, got_name;
    ASSERT_TRUE(std::getline(in, line)) << name;
    std::istringstream row(line);
    std::size_t rows = 0, cols = 0;
    row >> got_name >> rows >> cols;
    EXPECT_EQ(got_name, name);
    EXPECT_EQ(rows, 1U) << name;
    EXPECT_EQ(cols, n) << name;
    for (std::size_t i = 0; i < n; ++i) {
      std::string word;
      row >> word;
      // strtod reads the "Inf" and "-Inf" that Octave prints, which stream extraction into a
      // double does not reliably accept.
      const double got = std::strtod(word.c_str(), nullptr);
      const double want = sent(i);
      // The difference of two equal infinities is NaN, which EXPECT_NEAR would reject, so
      // infinities are compared for equality.
      if (std::isinf(want)) {
        EXPECT_EQ(got, want) << name << "(" << i + 1 << ")";
      } else {
        EXPECT_NEAR(got, want, 1e-9) << name << "(" << i + 1 << ")";
      }
    }
  };
  // Each value as it was printed, two decimals for the floats.
  auto printed = [](const char *fmt, float x) {
    return std::strtod(format(fmt, static_cast<double>(x)).c_str(), nullptr);
  };
  expect_vector("Vitesse", 200, [&](std::size_t i) { return v[i]; });
  expect_vector("F", 15, [&](std::size_t i) { return printed("%2.2f", f[i]); });
  expect_vector("Gain", 15,
                [&](std::size_t i) { return printed("%.2f", g[i]); });
  expect_vector("Phase", 15,
                [&](std::size_t i) { return printed("%.2f", ph[i]); });
}

} // namespace
