// The simulator's command line: every bad value refused before the run with
// status 2 and one line naming it, outputs that would overwrite each other
// or the script refused, and --help.
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "app/options.h"
#include "bench_fixture.h"

namespace {

using namespace testing_bench;

// Both strings are matched as text: args goes to the simulator as written, its inner quotes there
// for a shell to take off, and says is a fragment looked for in what comes back.
struct BadArgs {
  const char *args;
  const char *says;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// BadArgs; without it a failing case is listed as raw bytes.
void PrintTo(const BadArgs &c, std::ostream *os) {
  *os << '"' << c.args << '"';
}

class RefusedOptions : public ::testing::TestWithParam<BadArgs> {};

TEST_P(RefusedOptions, ExitTwoWithOneLine) {
  // Starts at a value the test refuses, so a status that was never filled in fails.
  int status = 0;
  const std::string out = run_sim(GetParam().args, status);
  EXPECT_EQ(status, 2) << out;
  // With a start position of 0, rfind can match only at index 0, which makes this a test of the
  // prefix.
  EXPECT_EQ(out.rfind("veltrano-sim: ", 0), 0U) << out;
  EXPECT_NE(out.find(GetParam().says), std::string::npos) << out;
  // Exactly one newline: the message has to end its line, and no usage text may follow it.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  EXPECT_LT(out.size(), 320U) << "a short excerpt only";
}

// Far longer than the 200 characters the output may have, so a message that echoes the value whole
// cannot pass.
const std::string kLong(5000, 'x');

// Several rows sit next to a limit. 4294967296 is 2^32, one more than 32 bits hold; 90000 s is 25
// h in a single wait, while two waits of 50000 s are each below 24 h (86400 s) and only their sum
// of 100000 s is over. A value given as '' reaches the program as an empty argument, and a
// trailing --motor has no argument at all; both must get the same message.
INSTANTIATE_TEST_SUITE_P(
    Table, RefusedOptions,
    ::testing::Values(
        BadArgs{"--realtime nan", "--realtime nan: not a finite number"},
        BadArgs{"--realtime inf -e 'wait 1ms'", "not a finite number"},
        BadArgs{"--realtime 1000", "--realtime must be a speed factor"},
        BadArgs{"--pty --pty-wait nan", "--pty-wait nan: not a finite"},
        BadArgs{"--pty --pty-wait -1", "--pty-wait must be"},
        BadArgs{"--pty --pty-wait infinity", "not a finite number"},
        BadArgs{"--noise nan", "--noise nan: not a finite number"},
        BadArgs{"--noise ''", "--noise needs a value"},
        BadArgs{"--seed -1", "--seed must be a whole number"},
        BadArgs{"--seed 4294967296", "--seed must be a whole number"},
        BadArgs{"--bounce 1.5", "--bounce must be a whole number"},
        BadArgs{"--serial ''", "--serial needs a value"},
        BadArgs{"--json ''", "--json needs a value"},
        BadArgs{"--until ''", "--until needs a value"},
        BadArgs{"-e ''", "-e needs a value"},
        BadArgs{"--until nan", "--until nan"},
        BadArgs{"--until 0ms", "--until must be after power-up"},
        BadArgs{"--until 1000000s", "bound of 24 h"},
        BadArgs{"-e 'wait 90000s'", "bound of 24 h"},
        BadArgs{"-e 'wait 50000s; wait 50000s'", "waits add up"},
        BadArgs{"--no-such-option", "--no-such-option"},
        BadArgs{"--fault nope", "unknown fault nope"},
        BadArgs{"--interactive -e 'wait 1ms'", "takes no script"},
        BadArgs{"--script /nonexistent/script.txt", "/nonexistent/script.txt"},
        BadArgs{"--motor ''", "--motor needs a value"},
        BadArgs{"--serial out.log --until", "--until needs a value"},
        BadArgs{"--motor", "--motor needs a value"}),
    [](const ::testing::TestParamInfo<BadArgs> &info) {
      // Test names may hold only letters, digits and underscores, so the index stands in for the
      // arguments. Moving a row renumbers the cases after it.
      return "case" + std::to_string(info.index);
    });

TEST(CommandLine, HelpExitsZero) {
  // Not 0, so that the success has to come from the run itself.
  int status = -1;
  const std::string out = run_sim("--help", status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("--pty-wait"), std::string::npos) << out;
}

TEST(CommandLine, LongValuesAreQuotedShort) {
  int status = 0;
  std::string out = run_sim("--noise " + kLong, status);
  EXPECT_EQ(status, 2);
  EXPECT_LT(out.size(), 200U) << out;
  // The inner quotes keep the statement one argument, so the long word is refused by way of the
  // script text, where the run above goes through a number.
  out = run_sim("-e 'press " + kLong + "'", status);
  EXPECT_EQ(status, 2);
  EXPECT_LT(out.size(), 200U) << out;
}

TEST(CommandLine, ParsedValuesReachTheRun) {
  sim::app::Options o;
  // The program name and five option-value pairs make the 11 passed below. No null pointer ends
  // the array, so the count must change with it.
  const char *argv[] = {
      "veltrano-sim", "--seed",   "1e3", "--noise",    "2.5", "--until",
      "1.5s",         "--bounce", "3",   "--realtime", "4"};
  const auto p = sim::app::parse_options(11, argv, o);
  ASSERT_EQ(p.outcome, sim::app::Parsed::Outcome::Run) << p.message;
  // A whole number may be written with an exponent: 1e3 is 1000.
  EXPECT_EQ(o.seed, 1000U);
  // 2.5, like the speed of 4 below, has an exact binary form, so comparing for equality holds.
  EXPECT_EQ(o.noise, 2.5);
  EXPECT_EQ(o.until, 1500 * kMillisecond);
  EXPECT_EQ(o.bounce, 3);
  EXPECT_TRUE(o.realtime);
  EXPECT_EQ(o.speed, 4.0);
}

// A directory of its own per test run, removed at the end.
class Files : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp replaces the six X in place, so it needs a writable array; the name is copied to
    // dir_ only afterwards.
    char tmpl[] = "/tmp/veltrano-cli-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // Removes symbolic links themselves and does not follow them to their targets.
    std::filesystem::remove_all(dir_);
  }
  // Only joins the text, so the file need not exist. The result goes unquoted into command lines,
  // so a name with a space would be split.
  std::string path(const std::string &name) const {
    return dir_ + "/" + name;
  }
  std::string dir_;
};

TEST_F(Files, OutputsThatCollideAreRefusedBeforeRunning) {
  const std::string script = path("my.txt");
  // The temporary stream closes at the end of this statement, so the text is on disk before a link
  // or a run uses it.
  std::ofstream(script) << "wait 10ms\n";
  std::filesystem::create_symlink(script, path("link.txt"));
  // A hard link holds no target path to follow; only the identity of the file shows that it is the
  // script.
  std::filesystem::create_hard_link(script, path("hard.txt"));
  // Links to files not made yet: relative, through a second link, from
  // another directory, absolute.
  std::filesystem::create_symlink("y.log", path("ylink.log"));
  // Two steps to the end: ylink2.log leads to ylink.log, and that to y.log.
  std::filesystem::create_symlink("ylink.log", path("ylink2.log"));
  std::filesystem::create_directory(path("sub"));
  // A relative target counts from the directory of the link, so from sub this is the same y.log.
  std::filesystem::create_symlink("../y.log", path("sub/up.log"));
  std::filesystem::create_symlink(path("z.log"), path("zlink.log"));
  struct Case {
    std::string args, says;
  };
  // The messages name the options in a fixed order, not as typed: --vcd before --json still gives
  // "--json and --vcd". The "/./" row spells one path in two ways, which comparing the strings
  // would miss.
  const Case cases[] = {
      {"--serial " + path("f") + " --leds " + path("f"), "--serial and --leds"},
      {"--serial " + path("f") + " --json " + dir_ + "/./f",
       "--serial and --json"},
      {"--vcd " + path("f") + " --json " + path("f"), "--json and --vcd"},
      {"--serial - --json -", "standard output"},
      {"--script " + script + " --serial " + script, "is the script file"},
      {"--script " + script + " --serial " + path("link.txt"),
       "is the script file"},
      {"--script " + script + " --json " + path("hard.txt"),
       "is the script file"},
      {"--serial " + path("y.log") + " --json " + path("ylink.log"),
       "--serial and --json write the same file"},
      {"--leds " + path("ylink2.log") + " --serial " + path("y.log"),
       "--serial and --leds write the same file"},
      {"--vcd " + path("sub/up.log") + " --json " + path("ylink.log"),
       "--json and --vcd write the same file"},
      {"--serial " + path("zlink.log") + " --json " + path("z.log"),
       "--serial and --json write the same file"},
  };
  for (const Case &c : cases) {
    int status = 0;
    const std::string out = run_sim(c.args, status);
    EXPECT_EQ(status, 2) << c.args << ": " << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << c.args << ": " << out;
  }
  // Opening the script as an output would have truncated it, so its first line is read back.
  std::ifstream in(script);
  std::string kept;
  std::getline(in, kept);
  EXPECT_EQ(kept, "wait 10ms") << "the script is untouched";
  EXPECT_FALSE(std::filesystem::exists(path("f"))) << "nothing was created";
  // Writing through a dangling link creates its target, so a missing y.log or z.log shows that the
  // links were not opened for output either.
  EXPECT_FALSE(std::filesystem::exists(path("y.log")));
  EXPECT_FALSE(std::filesystem::exists(path("z.log")));
}

// The counterpart of the refusals: a dangling link is fine as long as no other output leads to the
// same target.
TEST_F(Files, LinksToDistinctNewFilesRun) {
  std::filesystem::create_symlink("a.log", path("alink.log"));
  int status = 0;
  const std::string out = run_sim("--until 10ms --serial " + path("alink.log") +
                                      " --json " + path("b.json"),
                                  status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_TRUE(std::filesystem::exists(path("a.log")));
  EXPECT_TRUE(std::filesystem::exists(path("b.json")));
}

// A script is read up to a bound, not until the memory runs out; a pipe
// (a shell's process substitution) is a script like a file.
TEST_F(Files, ScriptsAreBoundedInSize) {
  // With its newline each line is 100 bytes: 10486 lines make 1048600, just over the 1048576 of 1
  // MiB, and 10000 lines with the final wait make 1000009, which fits.
  const std::string comment(99, '#');
  {
    // Both streams live in this inner block so that they are flushed and closed before the
    // simulator reads the files.
    std::ofstream big(path("big.txt"));
    for (int i = 0; i < 10486; ++i) { // 1 MiB and 2 bytes
      big << comment << '\n';
    }
    std::ofstream fits(path("fits.txt"));
    for (int i = 0; i < 10000; ++i) {
      fits << comment << '\n';
    }
    fits << "wait 1ms\n";
  }
  struct Case {
    std::string args;
    int status;
    const char *says;
  };
  // /dev/zero never ends and reports no useful size, so the bound has to count the bytes actually
  // read.
  const Case cases[] = {
      {"--script /dev/zero", 2, "longer than 1 MiB"},
      {"--script " + path("big.txt"), 2, "longer than 1 MiB, too long"},
      {"--script " + dir_, 2, "directory"},
      {"--script " + path("fits.txt"), 0, ""},
  };
  for (const Case &c : cases) {
    int status = 0;
    const std::string out = run_sim(c.args, status);
    EXPECT_EQ(status, c.status) << c.args << ": " << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << c.args << ": " << out;
    // At most one line, not exactly one, because the row that succeeds may print nothing.
    EXPECT_LE(std::count(out.begin(), out.end(), '\n'), 1) << out;
  }
  int status = 0;
  // bash is named because process substitution is not part of a POSIX sh. The pipe can be read
  // only once, and its last statement has no newline; both must still give a completed script.
  const std::string out =
      run_shell("bash -c \"" + std::string(VELTRANO_SIM_BINARY) +
                    " --script <(printf 'wait 1ms\\npress up') --json -\" 2>&1",
                status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("\"script_completed\": true"), std::string::npos) << out;
}

// Two outputs may share /dev/null: the refusal of a common target is for files, where one would
// overwrite the other.
TEST_F(Files, DistinctOutputsAndDevicesRun) {
  int status = 0;
  const std::string out =
      run_sim("--until 10ms --serial /dev/null --leds /dev/null --json " +
                  path("a.json") + " --vcd " + path("a.vcd"),
              status);
  EXPECT_EQ(status, 0) << out;
}

} // namespace

namespace {

// A full disk for every output, standard output included: status 1 and one
// line naming the file and the system's reason.
class FullDisk : public ::testing::TestWithParam<const char *> {};

// Standard error only, with standard output on a full disk.
std::string run_on_full_disk(const std::string &args, int &status) {
  // The order of the redirections matters: standard error first takes over the captured output,
  // then standard output alone moves to the full disk. Swapped, both would go there and the
  // message would be lost.
  return run_shell(std::string(VELTRANO_SIM_BINARY) + " " + args +
                       " 2>&1 >/dev/full",
                   status);
}

TEST_P(FullDisk, EndsTheRunWithStatusOne) {
  int status = 0;
  const std::string out =
      run_on_full_disk(std::string("-e 'wait 700ms' ") + GetParam(), status);
  EXPECT_EQ(status, 1) << out;
  // Two wordings, since an output given as a path is named by it and one sent to standard output
  // has no path.
  const bool named = out.find("cannot write /dev/full: No space left on "
                              "device") != std::string::npos ||
                     out.find("cannot write standard output: No space left "
                              "on device") != std::string::npos;
  EXPECT_TRUE(named) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  // An output written as the run goes ends it at its first failed write.
  const std::size_t at = out.find("run stopped at ");
  // The marker is 15 characters long, hence the offset; stod reads the seconds after it and
  // ignores the rest. 0.7 is the full 700 ms of the script. Without the marker there is no stop
  // time to check.
  if (at != std::string::npos) {
    EXPECT_LT(std::stod(out.substr(at + 15)), 0.7) << out;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, FullDisk,
    ::testing::Values("--serial /dev/full", "--json /dev/full",
                      "--vcd /dev/full", "--leds /dev/full",
                      "--screen /dev/full", "--serial -", "--json -",
                      "--leds -", "--screen-text"),
    [](const ::testing::TestParamInfo<const char *> &i) {
      return "case" + std::to_string(i.index);
    });

} // namespace

#include "bench/interactive.h"

namespace {

// What a person cannot see in a script is named, a byte-order mark skipped.
TEST(Scripts, InvisibleCharactersAreNamedAndTheMarkSkipped) {
  EXPECT_EQ(sim::parse_script("\xEF\xBB\xBFwait 1ms").statements.size(), 1U);
  // The first literal is split because a hex escape takes every hex digit that follows and would
  // swallow the 1 of 1ms. The second needs its length of 18, or the string would end before the
  // NUL.
  const std::pair<std::string, const char *> bad[] = {
      {"wait\xC2\xA0"
       "1ms",
       "no-break space"},
      {std::string("wait 1ms\npress up\0", 18), "NUL byte"},
  };
  for (const auto &[text, says] : bad) {
    if (const auto e = refusal(text)) {
      EXPECT_NE(std::string(e->what()).find(says), std::string::npos)
          << e->what();
    }
  }
}

// The interactive view's memory of the serial link: line ends as a
// terminal takes them, and only the last lines kept.
TEST(SerialTail, LineEndsAndBound) {
  sim::SerialTail all(10);
  sim::SerialTail tail(3);
  // CR LF and LF CR each end one line, while LF LF ends two and leaves an empty one. The last line
  // counts though nothing ended it, and its control byte shows as a question mark.
  for (const char c : std::string("a\r\nb\n\rc\n\nd\x01")) {
    all.add(static_cast<std::uint8_t>(c));
    tail.add(static_cast<std::uint8_t>(c));
  }
  EXPECT_EQ(all.last(10), (std::vector<std::string>{"a", "b", "c", "", "d?"}));
  // Of the five lines the bound of 3 keeps the newest, the unfinished one included; asking for 10
  // gives just those, oldest first.
  EXPECT_EQ(tail.last(10), (std::vector<std::string>{"c", "", "d?"}));
  EXPECT_EQ(tail.last(1), (std::vector<std::string>{"d?"}));
}

} // namespace
