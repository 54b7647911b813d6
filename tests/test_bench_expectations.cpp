// Bench scripts that check: every kind of expectation failing with its line
// and what was seen, the statements refused before a run, test blocks from
// their own power-up, the reports read off the link, the JUnit file and the
// coverage tracefile's merge.
// GCC 12 warns falsely inside std::regex's automaton when built with the
// sanitizers (a std::function moved out of a temporary).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "app/options.h"
#include "bench/expectation_watch.h"
#include "bench/junit.h"
#include "bench/oled_view.h"
#include "bench/report_reader.h"
#include "bench/test_session.h"
#include "bench_fixture.h"
#include "cpu/image_core.h"
#include "cpu/line_coverage.h"

namespace {

using namespace testing_bench;

// A run of the host core that ends at its script's end or its failure.
sim::RunResult run_script(sim::Bench &bench, const std::string &text) {
  // The text is parsed in full before the run starts, so a syntax error never shows up as a run
  // result.
  return bench.run(sim::parse_script(text));
}

struct Failing {
  const char *kind;
  const char *script;
  int line;
  const char *seen; // a fragment of what the message says was there
};

// googletest finds this by overload and prints the kind; otherwise it would dump the struct's
// bytes, pointers included.
void PrintTo(const Failing &f, std::ostream *os) {
  *os << f.kind;
}

class FailingExpectations : public ::testing::TestWithParam<Failing> {};

// The step test done by 1.4 s: the report sent, the panel finished.
constexpr const char *kStep =
    "wait 800ms; press up; wait 300ms; press up; wait 300ms\n";

// Checks the message in three parts: the line prefix, the fixed words, and the row's own fragment.
// The wording between them is left free, so it can change without touching the table.
TEST_P(FailingExpectations, NameTheirLineAndWhatWasSeen) {
  const Failing &f = GetParam();
  sim::Bench bench;
  const auto r = run_script(bench, f.script);
  // Fatal, because the message checks below mean nothing for a run that ended for another reason.
  ASSERT_EQ(r.reason, sim::StopReason::ExpectFailed) << r.detail;
  EXPECT_FALSE(r.ok());
  const std::string prefix = "script line " + std::to_string(f.line) + ": ";
  // rfind from position 0 can match only at the start, so the prefix has to open the message and
  // not just occur in it.
  EXPECT_EQ(r.detail.rfind(prefix, 0), 0U) << r.detail;
  EXPECT_NE(r.detail.find(" did not hold "), std::string::npos) << r.detail;
  EXPECT_NE(r.detail.find(f.seen), std::string::npos) << r.detail;
}

// Both suites below use these rows, so a row has to hold on the host core and on the image alike.
// The figures follow from the scripts. In serial_again the first match ends 49 bytes into the
// 129-byte banner (36 for the starred line, 13 up to the end of the name), which leaves the 80
// bytes reported. In global_waited the wait starts at 0.8 s and gives up 100 ms later, at 0.9 s.
const Failing kFailing[] = {

    Failing{"serial_text", "wait 800ms\nexpect serial \"Vitesse\"", 2,
            "nothing received"},
    // The banner says it once: the second waits for a text of its own.
    Failing{"serial_again",
            "expect serial \"Karsolen\" timeout 1s\n"
            "expect serial \"Karsolen\" timeout 100ms",
            2, "80 bytes received, the last line \"\\x09\\x09 ****"},
    Failing{"serial_pattern",
            "wait 200ms\nexpect serial /^Vitesse = / timeout 1s", 2,
            "the last line \"\\x09\\x09 *******************************\""},
    Failing{"screen_line",
            "wait 800ms\n\nexpect screen 1 \"Done. Bis?\" timeout 10ms", 3,
            "line 1 shows \"Veltrano v.0.5\""},
    Failing{"screen_pattern", "wait 800ms; expect screen /Bis/ timeout 1ms", 1,
            "the panel shows \"Veltrano v.0.5\" \"BP_UP 2* Id. temp\""},
    Failing{"screen_before_any_redraw", "expect screen 1 \"x\" timeout 1ms", 1,
            "the panel has not been drawn"},
    Failing{"leds",
            "wait 800ms; press regul; wait 300ms\n"
            "expect leds \"########\" timeout 5ms",
            2, "the LEDs show \"####....\""},
    Failing{"pin_duty",
            "wait 800ms; press up; wait 200ms\n"
            "expect pin PB9 duty 100%",
            2, "PB9's duty is 40%"},
    Failing{"pin_duty_off", "wait 800ms; expect pin PB9 duty 40%", 1,
            "(output off)"},
    Failing{"pin_level", "wait 800ms\nexpect pin PA0 high", 2, "PA0 is low"},
    Failing{"state", "wait 800ms; press up\nwait 10ms\nexpect state=2", 3,
            "state is 1"},
    Failing{"global_equal", "wait 800ms\nexpect Init_terminee == 0", 2,
            "Init_terminee is 1"},
    Failing{"global_less", "wait 800ms; expect Init_terminee < 1", 1,
            "Init_terminee is 1"},
    Failing{"global_waited",
            "wait 800ms\nexpect Init_terminee > 1 timeout 100ms", 2,
            "for 0.1 s (0.800000 s to 0.900000 s): Init_terminee is 1"},
    Failing{"global_greater", "wait 800ms; expect Vitesse[3] > 0", 1,
            "Vitesse[3] is 0"},
    Failing{"global_within", "wait 900ms; expect G[0] == 1 within 0.5", 1,
            "G[0] is 0"},
    Failing{"global_unknown", "wait 1ms; expect no_such_global == 1", 1,
            "no firmware global named no_such_global"},
    Failing{"global_past_its_end", "expect Vitesse[200] == 0", 1,
            "Vitesse[200] is past its 200 elements"},
    Failing{"report_none", "wait 800ms\nexpect report step timeout 100ms", 2,
            "no step report came"},
    Failing{"report_field",
            "wait 800ms; press up; wait 300ms; press up\n"
            "expect report step timeout 1s\n"
            "expect report.step.samples == 199",
            3, "report.step.samples is 200"},
    Failing{"report_field_index",
            "wait 800ms; press up; wait 300ms; press up\n"
            "expect report step timeout 1s\n"
            "expect report.step.Vitesse[200] == 0",
            3, "Vitesse[200] is past the report's 200 values"},
    Failing{"error_handler_not_reached", "expect Error_Handler timeout 100ms",
            1, "the firmware is still running"}};

INSTANTIATE_TEST_SUITE_P(EveryKind, FailingExpectations,
                         ::testing::ValuesIn(kFailing),
                         [](const ::testing::TestParamInfo<Failing> &info) {
                           // The kind becomes part of the test's name, so it has to be unique in
                           // the table and made of letters, digits and underscores.
                           return std::string(info.param.kind);
                         });

// The same on the flashed image, its globals read through its DWARF.
class FailingOnTheImage : public ::testing::TestWithParam<Failing> {};

// Runs the same scripts through the same bench call, but with an image core attached to the bench
// first.
TEST_P(FailingOnTheImage, NameTheirLineAndWhatWasSeen) {
  const Failing &f = GetParam();
  const std::string elf = sim::app::default_image();
  // A missing or unreadable image skips the case instead of failing it, so the suite can run where
  // no board image was built.
  if (::access(elf.c_str(), R_OK) != 0) {
    GTEST_SKIP() << "no board image at " << elf;
  }
  sim::Bench bench;
  // Declared after the bench it refers to, so it is destroyed before it.
  sim::ImageCore image(bench, elf);
  const auto r = run_script(bench, f.script);
  ASSERT_EQ(r.reason, sim::StopReason::ExpectFailed) << r.detail;
  const std::string prefix = "script line " + std::to_string(f.line) + ": ";
  EXPECT_EQ(r.detail.rfind(prefix, 0), 0U) << r.detail;
  EXPECT_NE(r.detail.find(" did not hold "), std::string::npos) << r.detail;
  EXPECT_NE(r.detail.find(f.seen), std::string::npos) << r.detail;
}

// Takes the table of the host suite, so a new row there is tried on the image as well.
INSTANTIATE_TEST_SUITE_P(EveryKind, FailingOnTheImage,
                         ::testing::ValuesIn(kFailing),
                         [](const ::testing::TestParamInfo<Failing> &info) {
                           return std::string(info.param.kind);
                         });

// What holds passes; what waits passes once it holds, not before.
TEST(Expectations, HoldOnBothSidesOfTheStepTest) {
  // The waits in kStep add up to 800 + 300 + 300 ms = 1.4 s, and the expectations start from
  // there. Global, report, screen, LED and pin checks follow one another in a single run, so the
  // first that does not hold ends it and is named in the detail.
  sim::Bench bench;
  const auto r = run_script(
      bench,
      std::string(kStep) +
          "expect report step\nexpect report.step.samples == 200\n"
          "expect report.step.last > 2900; expect report.step.first > 1000\n"
          "expect state=3; expect etat == 3; expect Vitesse_Rapport[199] > "
          "2900\nexpect screen 1 \"Done. Bis?\"; expect screen /Id\\. temp/\n"
          "expect leds \"........\"; expect pin PD2 low; expect pin PB9 duty "
          "0% within 0.1%\n");
  EXPECT_TRUE(r.ok()) << r.detail;
}

// The screen is judged on the text of the last complete redraw: the splash
// is there only once the first redraw has gone out whole.
TEST(Expectations, ScreenWaitsForAWholeRedraw) {
  sim::Bench bench;
  sim::Time first_redraw = 0;
  bench.oled.on_update([&] {
    // Zero stands for "no redraw yet", so later redraws leave the first time alone.
    if (first_redraw == 0) {
      first_redraw = bench.now();
    }
  });
  sim::Time seen_at = 0;
  const auto r = run_script(
      bench, "expect screen 1 \"Veltrano v.0.5\" timeout 1s; wait 1us");
  // The script ends with a 1 us wait after the expectation, so the moment it was met is the end of
  // the run less that microsecond.
  seen_at = r.end - kMicrosecond;
  ASSERT_TRUE(r.ok()) << r.detail;
  // Without this, a run with no redraw at all would pass the comparison below, since any time is
  // at least 0.
  ASSERT_NE(first_redraw, 0);
  EXPECT_GE(seen_at, first_redraw);
}

// A redraw in progress (bytes in display RAM, the last page not yet sent)
// changes nothing the screen expectations see.
TEST(Expectations, ScreenIgnoresARedrawInProgress) {
  sim::Bench bench;
  ASSERT_TRUE(run_for(bench, 800 * kMillisecond).ok());
  // The watch is driven by hand here, outside a script run. The call to screen_updated gives it
  // the finished screen as the last complete redraw, before the display RAM is disturbed.
  sim::ExpectationWatch watch(bench);
  watch.screen_updated();
  const auto before = sim::read_oled_lines(bench.oled);
  ASSERT_EQ(before[0], "Veltrano v.0.5");
  const auto updates = bench.oled.updates();
  ASSERT_TRUE(bench.oled.addressed(false));
  (void)bench.oled.written(0x40); // a run of data bytes
  // Enough bytes to change what the RAM reads as, but too few to complete a redraw; the two
  // assertions after the transfer check both.
  for (int i = 0; i < 300; ++i) {
    (void)bench.oled.written(0xFF);
  }
  bench.oled.stopped();
  ASSERT_EQ(bench.oled.updates(), updates) << "the redraw was completed";
  // Shows that the disturbance is real. If the RAM still read the same, the loop below would pass
  // even for a watch that looked straight at it.
  ASSERT_NE(sim::read_oled_lines(bench.oled), before) << "RAM unchanged";
  const auto s = sim::parse_script("expect screen 1 \"Veltrano v.0.5\"; "
                                   "expect screen /BP_UP 2\\* Id\\. temp/");
  for (const sim::Statement &st : s.statements) {
    // Each statement is begun before it is checked, and both have to be met by the old text
    // although the RAM now reads differently.
    watch.begin(st.expect);
    EXPECT_TRUE(watch.check(st.expect, true).met) << st.expect.source;
  }
}

// Serial text counts from the statement on: the banner, sent at start-up,
// is not found by an expectation that begins after it.
TEST(Expectations, SerialCountsFromTheStatementOn) {
  sim::Bench bench;
  // Shows that the text does arrive, so the failure below comes from when the expectation begins
  // and not from a silent link.
  EXPECT_TRUE(run_script(bench, "expect serial \"Karsolen\" timeout 1s").ok());
  // By 700 ms the banner has gone out, and nothing in the 10 ms that follow repeats the name.
  const auto late =
      run_script(bench, "wait 700ms; expect serial \"Karsolen\" timeout 10ms");
  EXPECT_EQ(late.reason, sim::StopReason::ExpectFailed) << late.detail;
}

TEST(Expectations, ErrorHandlerExpectedIsAPass) {
  sim::Bench bench;
  // With the USART's enable never acknowledged, the start-up ends in Error_Handler. The fault is
  // set once and both runs below depend on it.
  bench.chip.usart2.faults().enable_never_acknowledged = true;
  const auto r = run_script(bench, "expect Error_Handler timeout 500ms");
  EXPECT_TRUE(r.ok()) << r.detail;
  // Unexpected, it is the run's failure.
  const auto u = run_script(bench, "wait 500ms");
  // The same fault, but no statement expects the handler, so the stop is reported under its own
  // reason and not as a failed expectation.
  EXPECT_EQ(u.reason, sim::StopReason::ErrorHandler) << u.detail;
}

// A script the parser has to refuse, the line it has to blame and a fragment of its message.
struct Bad {
  const char *script;
  int line;
  const char *why;
};

// Prints the script itself, as the generated test names carry only an index.
void PrintTo(const Bad &b, std::ostream *os) {
  *os << '"' << b.script << '"';
}

class BadExpectations : public ::testing::TestWithParam<Bad> {};

// Compares the line carried by the error as well as its text, so a refusal for the right reason on
// the wrong line still fails.
TEST_P(BadExpectations, AreRefusedBeforeTheRun) {
  const Bad &b = GetParam();
  if (const auto e = refusal(b.script)) {
    EXPECT_EQ(e->line, b.line) << e->what();
    EXPECT_NE(std::string(e->what()).find(b.why), std::string::npos)
        << e->what();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, BadExpectations,
    ::testing::Values(
        Bad{"expect", 1, "expect what?"},
        Bad{"wait 1ms\nexpect serial \"open", 2, "no closing '\"'"},
        Bad{"expect serial /(/", 1, "not a pattern"},
        Bad{"expect serial Done", 1, "expected \"TEXT\" or /PATTERN/"},
        Bad{"expect screen 5 \"x\"", 1, "lines are 1 to 4"},
        Bad{"expect leds \"###\"", 1, "eight LEDs"},
        Bad{"expect pin PB8 duty 40%", 1, "PB9's"},
        Bad{"expect pin PB16 high", 1, "named like PB9"},
        Bad{"expect pin PB9 duty 40% within -1%", 1, "not negative"},
        Bad{"expect state=3 timeout soon", 1, "a duration starts"},
        Bad{"expect etat = 3", 1, "expected ==, < or >"},
        Bad{"expect etat < 3 within 1", 1, "expected 'timeout DURATION'"},
        Bad{"expect Vitesse[x] == 3", 1, "whole number"},
        Bad{"expect etat == inf", 1, "finite number"},
        Bad{"expect report spectrum", 1, "step, harmonic or regulation"},
        Bad{"expect report step\nexpect report.step.Vitesse == 3", 2,
            "give an index"},
        Bad{"expect report step\nexpect report.step.speed == 3", 2,
            "no such field"},
        Bad{"expect report.step.samples == 200", 1,
            "no 'expect report step' before"},
        Bad{"test \"a\"\nexpect report step\nend\ntest \"b\"\n"
            "expect report.step.samples == 200\nend",
            5, "no 'expect report step' before"},
        Bad{"expect Error_Handler\nwait 1ms", 2,
            "after 'expect Error_Handler'"},
        Bad{"test \"a\"\ntest \"b\"", 2, "inside test 'a'"},
        Bad{"end", 1, "no test open"},
        Bad{"test \"a\"\nwait 1ms", 1, "has no 'end'"},
        Bad{"test \"a\"\nend\nwait 1ms", 3, "outside the script's test blocks"},
        Bad{"wait 1ms\ntest \"a\"\nend", 1, "outside the script's test blocks"},
        Bad{"test \"a\"\nend\ntest \"a\"\nend", 3,
            "a second test of that name"},
        Bad{"test a\nend", 1, "test takes one \"NAME\""}),
    [](const ::testing::TestParamInfo<Bad> &info) {
      // Scripts hold spaces and quotes, which a test name cannot, so cases are numbered from 0 in
      // table order.
      return "case" + std::to_string(info.index);
    });

// ';' and '#' inside a text or a pattern are the text's.
TEST(Expectations, QuotesAndPatternsKeepSeparators) {
  // The first '#' is inside quotes and belongs to the text; the second, after the timeout, starts
  // a comment that ends with the line.
  const auto s =
      sim::parse_script("expect serial \"a; b # c\" timeout 1s # a comment\n"
                        "expect screen 2 /x;\\/y/");
  // Splitting at the quoted ';' or at the one in the pattern would give more than two statements.
  ASSERT_EQ(s.statements.size(), 2U);
  EXPECT_EQ(s.statements[0].expect.text, "a; b # c");
  EXPECT_EQ(s.statements[0].expect.timeout, kSecond);
  ASSERT_TRUE(s.statements[1].expect.pattern);
  // The escaped slash stands for a plain '/' and does not close the pattern, so /x;\/y/ matches
  // "x;/y".
  EXPECT_TRUE(std::regex_search("x;/y", *s.statements[1].expect.pattern));
}

// A failed block ends; the next starts from its own power-up and passes.
TEST(TestBlocks, EachFromItsOwnPowerUp) {
  sim::Bench bench;
  sim::TestSession session(bench);
  const auto script = sim::parse_script(
      "test \"step\"\n" + std::string(kStep) +
      "expect state=3\nexpect Vitesse[0] == 1\nexpect state=3\nend\n"
      "test \"fresh\"\nexpect state=0\nexpect Vitesse_Rapport[0] == 0\n"
      "wait 800ms\nexpect state=0\nend\n");
  const auto &out = session.run(script, "s", 0);
  ASSERT_EQ(out.size(), 2U);
  EXPECT_FALSE(out[0].passed);
  // An outcome's line is where its block opens; the failing statement's line is in the failure
  // text.
  EXPECT_EQ(out[0].line, 1);
  EXPECT_NE(out[0].failure.find("script line 4: expect Vitesse[0] == 1"),
            std::string::npos)
      << out[0].failure;
  EXPECT_NE(out[0].serial.find("Vitesse = ["), std::string::npos);
  EXPECT_TRUE(out[1].passed) << out[1].failure;
  // Only this block's own 800 ms count, not the 1.4 s the first one ran.
  EXPECT_NEAR(out[1].bench_seconds, 0.8, 1e-6);
  // The received text is kept per block too: the first block's report does not show up here.
  EXPECT_EQ(out[1].serial.find("Vitesse = ["), std::string::npos);
  EXPECT_EQ(session.failures(), 1);
}

// The step report's vector with a regulation trace line fallen between two
// of its pieces, then a harmonic report: both read whole, the trace line a
// regulation run of its own.
TEST(ReportReader, TakesTraceLinesOutOfReports) {
  sim::ReportReader reader;
  sim::Time t = 0;
  auto feed = [&](const std::string &s) {
    for (const char c : s) {
      // Each byte comes 1 us after the last, and t carries on from one feed to the next, so at the
      // end it holds the time of the last byte.
      reader.byte(static_cast<std::uint8_t>(c), t += kMicrosecond);
    }
  };
  feed("% Periode\n\rVitesse = [1199, 1244");
  // Falls between "1244" and ", 1287". Left in place, it would turn the second value into 1244100
  // and add a 41 to the vector.
  feed("100, 0041\r\n");
  feed(", 1287]; \n\n\r");
  feed("% Reponse harmonique. \n\rF = [0.20, 50.00]; \n\rGain = [29.53, "
       "7.54]; \n\rPhase = [-2.91, -94.71]; \n\r");
  const auto step = reader.take(sim::ReportKind::Step);
  ASSERT_TRUE(step);
  EXPECT_EQ(step->vitesse, (std::vector<double>{1199, 1244, 1287}));
  const auto h = reader.take(sim::ReportKind::Harmonic);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->f, (std::vector<double>{0.2, 50}));
  EXPECT_EQ(h->phase, (std::vector<double>{-2.91, -94.71}));
  // A regulation run has no closing text, so it is not handed out until the link has been free of
  // trace lines for long enough.
  EXPECT_FALSE(reader.take(sim::ReportKind::Regulation));
  // t is the time of the last byte, later than the trace line, so by this tick the quiet time has
  // passed in full.
  reader.tick(t + sim::ReportReader::kRegulationQuiet);
  const auto reg = reader.take(sim::ReportKind::Regulation);
  ASSERT_TRUE(reg);
  // The line "100, 0041" is split into a duty of 100 and a speed of 41, its leading zeros dropped.
  EXPECT_EQ(reg->duty, (std::vector<double>{100}));
  EXPECT_EQ(reg->speed, (std::vector<double>{41}));
  EXPECT_FALSE(reader.take(sim::ReportKind::Step)); // taken once
}

// A report cut short (a piece lost on a stalled link) is no report; the
// next whole one is.
TEST(ReportReader, ACutReportIsNone) {
  sim::ReportReader reader;
  // The first vector is broken off by a new "Vitesse = [", which starts afresh and gives 3, 4.
  // After it, [5, x] holds something that is no number, and [6] ends without the "; " that closes
  // the others, so neither becomes a report.
  const std::string text = "Vitesse = [1, 2, Vitesse = [3, 4]; \n\r"
                           "Vitesse = [5, x]; Vitesse = [6]";
  for (const char c : text) {
    reader.byte(static_cast<std::uint8_t>(c), 0);
  }
  const auto r = reader.take(sim::ReportKind::Step);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->vitesse, (std::vector<double>{3, 4}));
  EXPECT_FALSE(reader.take(sim::ReportKind::Step));
}

// Builds the outcomes by hand, with no bench, so that names, messages and output can hold the
// characters XML treats specially. The failing one leaves its passed flag at the default, which
// has to count as a failure.
TEST(JUnit, OneCasePerBlockWithFailureAndOutput) {
  sim::TestOutcome pass;
  pass.name = "ok <1>";
  pass.passed = true;
  pass.wall_seconds = 0.25;
  pass.bench_seconds = 1.5;
  // A control byte, a carriage return, a newline and a valid two-byte UTF-8 character: the first
  // two have to come out as visible escapes, the last two unchanged.
  pass.serial = "a\x01\r\n\xC3\xA9";
  sim::TestOutcome fail;
  fail.name = "bad";
  fail.failure = "script line 3: expect serial \"x\" & more";
  fail.result.reason = sim::StopReason::ExpectFailed;
  const std::string x = sim::junit_xml("suite", {pass, fail});
  EXPECT_NE(x.find("<testsuite name=\"suite\" tests=\"2\" failures=\"1\""),
            std::string::npos)
      << x;
  // The case's time is the wall time, 0.25 s. The bench time, 1.5 s, goes at the head of the
  // captured output.
  EXPECT_NE(x.find("<testcase classname=\"suite\" name=\"ok &lt;1&gt;\" "
                   "time=\"0.250000\">"),
            std::string::npos)
      << x;
  // The message is an attribute, so its quotes have to be escaped or they would end it early.
  EXPECT_NE(x.find("<failure message=\"script line 3: expect serial "
                   "&quot;x&quot; &amp; more\" type=\"expect-failed\">"),
            std::string::npos)
      << x;
  EXPECT_NE(x.find("<system-out>bench time 1.500000 s\na\\x01\\x0D\n\xC3\xA9"
                   "</system-out>"),
            std::string::npos)
      << x;
  // XML 1.0 does not allow this byte even as a character reference, so one raw copy would make the
  // file unreadable to a parser.
  EXPECT_EQ(std::count(x.begin(), x.end(), '\x01'), 0);
  // C3 announces a two-byte character, but '(' cannot continue one, so only the C3 is escaped and
  // the bracket is kept.
  EXPECT_EQ(sim::xml_text("\xC3("), "\\xC3(");
}

// Two runs add up in one tracefile; a file that is not one is refused.
TEST(Coverage, RunsAddUpInTheTracefile) {
  sim::LineCoverage a;
  std::string error;
  // One function run twice, a line with 2 hits and a line with none; these counts are what each
  // add_to below puts into the file.
  ASSERT_TRUE(a.merge("TN:\nSF:/src/a.cpp\nFN:3,f\nFNDA:2,f\nDA:3,2\nDA:4,0\n"
                      "LF:2\nLH:1\nend_of_record\n",
                      error))
      << error;
  // The process number keeps test processes running side by side from adding to each other's file.
  const std::string path =
      ::testing::TempDir() + "coverage_" + std::to_string(::getpid()) + ".info";
  // A file left by an earlier process with the same number would be added to, and the counts below
  // would be too high.
  std::remove(path.c_str());
  ASSERT_TRUE(a.add_to(path, error)) << error;
  // The first call leaves 2 hits in the new file; this one adds 2 more, which gives the 4 expected
  // below.
  ASSERT_TRUE(a.add_to(path, error)) << error;
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  const std::string t = text.str();
  EXPECT_NE(t.find("FNDA:4,f\n"), std::string::npos) << t;
  // Hits add up but totals do not: the same two lines are found again, so LF stays 2 and LH stays
  // 1. The line never run keeps its entry with 0.
  EXPECT_NE(t.find("DA:3,4\nDA:4,0\nLF:2\nLH:1\n"), std::string::npos) << t;
  // The input has no function totals, so these are worked out when the file is written.
  EXPECT_NE(t.find("FNF:1\nFNH:1\n"), std::string::npos) << t;
  {
    // Opening the stream empties the file, and the inner block closes it, so the bad count is on
    // disk before add_to reads it.
    std::ofstream out(path);
    out << "SF:/src/a.cpp\nDA:x,1\n";
  }
  EXPECT_FALSE(a.add_to(path, error));
  EXPECT_NE(error.find("not an lcov tracefile"), std::string::npos) << error;
  std::remove(path.c_str());
}

} // namespace
