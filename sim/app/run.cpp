/*
 * Carries out one run, from checked options to exit status. run() loads the script, refuses option
 * mixes, builds the bench and, if asked, the emulated core, then opens the outputs and hands over
 * to the interactive, web or scripted loop. Unless they fail earlier, the web and scripted loops
 * end in finish(), which closes the outputs and picks the status. The helpers that check or open
 * something return false with `error` set, and their caller prints it through say(). A refusal in
 * run() before the bench starts gives status 2.
 */
#include "run.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>

#include "bench/bench.h"
#include "bench/gtkw.h"
#include "bench/init_faults.h"
#include "bench/interactive.h"
#include "bench/junit.h"
#include "bench/mid_run_faults.h"
#include "bench/oled_view.h"
#include "bench/pty_link.h"
#include "bench/script.h"
#include "bench/test_session.h"
#include "cpu/image_core.h"
#include "cpu/line_coverage.h"
#include "gdb/image_target.h"
#include "gdb/server.h"
#include "outputs.h"
#include "progress.h"
#include "validators.h"
#include "web/web_bench.h"

namespace sim::app {
namespace {

// error_line() adds the program's name and keeps the message to one line, so callers pass bare
// text.
void say(const std::string &message) {
  std::fprintf(stderr, "%s\n", error_line(message).c_str());
}

// A script longer than this is not one a person wrote or a test made: a
// device or a wrong file, refused before it fills the memory.
constexpr std::size_t kMaxScriptBytes = 1U << 20;

bool read_script_file(const std::string &path, std::string &text,
                      std::string &error) {
  std::FILE *f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    error = "cannot read " + excerpt(path) + ": " + std::strerror(errno);
    return false;
  }
  text.clear();
  char buf[1 << 16];
  bool read_error = false;
  // A file of exactly 1 MiB fills the 64 KiB buffer 16 times and still passes this test; the 17th
  // read tells whether there is more. So at most one buffer beyond the limit is held.
  while (text.size() <= kMaxScriptBytes) {
    const std::size_t n = std::fread(buf, 1, sizeof buf, f);
    text.append(buf, n);
    if (n < sizeof buf) {
      read_error = std::ferror(f) != 0;
      break;
    }
  }
  // fclose() may change errno, so the read's value is kept for the message.
  const int saved = errno;
  std::fclose(f);
  if (read_error) {
    error = "cannot read " + excerpt(path) + ": " + std::strerror(saved);
    return false;
  }
  if (text.size() > kMaxScriptBytes) {
    error = "--script " + excerpt(path) + ": longer than " +
            std::to_string(kMaxScriptBytes >> 20) +
            " MiB, too long for a script";
    return false;
  }
  return true;
}

// The script and the end of the run; false with `error` if either is bad.
bool load_script(const Options &o, Script &script, Time &until,
                 std::string &error) {
  // At most one of the two is set, as parse_options() refuses -e together with --script. With
  // neither, the empty text is parsed.
  std::string text = o.script_text;
  if (!o.script_file.empty() && !read_script_file(o.script_file, text, error)) {
    return false;
  }
  try {
    script = parse_script(text);
  } catch (const ScriptError &e) {
    error = e.what();
    return false;
  }
  until = o.until;
  // An `until` of 0 leaves the end to the script. With nothing to run there would be no end, so an
  // empty script gets one second.
  if (until == 0 && script.statements.empty() && script.tests.empty()) {
    until = kSecond;
  }
  return true;
}

// Every statement of a script, its test blocks' too; the first `ok` that
// returns false stops the walk.
template <typename Ok> bool all_statements(const Script &script, Ok ok) {
  for (const Statement &st : script.statements) {
    if (!ok(st)) {
      return false;
    }
  }
  for (const TestBlock &t : script.tests) {
    for (const Statement &st : t.statements) {
      if (!ok(st)) {
        return false;
      }
    }
  }
  return true;
}

// An image without the symbols the bench reads runs, but what they hold
// is unknown: said at load, and a script that waits on the state refused.
bool check_image_symbols(const ImageCore &image, const Script &script,
                         std::string &error, std::string &warning) {
  const FirmwareView &view = image.firmware();
  // why_unreadable() gives an empty string for a variable that can be read. Without the state an
  // `until` could not see its condition, so the first one found, in a test block or not, stops the
  // run from starting.
  const std::string no_state = view.why_unreadable(FirmwareVariable::Etat);
  if (!no_state.empty() && !all_statements(script, [&](const Statement &st) {
        if (st.kind != Statement::Kind::Until) {
          return true;
        }
        error = "line " + std::to_string(st.line) +
                ": until state=" + std::to_string(st.state) +
                " cannot be used: " + no_state;
        return false;
      })) {
    return false;
  }
  const std::pair<FirmwareVariable, const char *> read[] = {
      {FirmwareVariable::Etat, "etat (the state)"},
      {FirmwareVariable::Vitesse, "Vitesse (the step samples)"},
      {FirmwareVariable::Huart2, "huart2 (the refused transmissions)"}};
  std::string missing;
  // With two missing this builds "etat (the state), huart2 (the refused transmissions)". It makes
  // only a warning, and the run goes on.
  for (const auto &[variable, what] : read) {
    if (!view.why_unreadable(variable).empty()) {
      missing += (missing.empty() ? "" : ", ") + std::string(what);
    }
  }
  if (!missing.empty()) {
    warning = "warning: " + image.image().name() + " has no symbols for " +
              missing +
              " (stripped?): the bench cannot read them; they are null in "
              "--json";
  }
  return true;
}

// The motor, the fault and the waveform trace's needs.
bool configure_bench(const Options &o, Bench &bench, MidRunFaults &faults,
                     std::string &error) {
  try {
    bench.motor.set_model(make_motor(o.motor));
  } catch (const std::invalid_argument &e) {
    error = std::string("--motor ") + e.what();
    return false;
  }
  bench.motor.set_noise(o.noise, o.seed);
  // The outputs take the bytes as they come; none is kept.
  bench.terminal.keep_bytes(false);
  const InitFault *start_up_fault = nullptr;
  for (const std::string &text : o.faults) {
    // check_fault() has accepted each text already: it is either a start-up fault's bare name or a
    // mid-run fault with its time. Start-up faults are limited to one, and the same name given
    // twice is refused too.
    if (const InitFault *fault = find_init_fault(text)) {
      if (start_up_fault != nullptr) {
        error = "--fault: one start-up fault at a time";
        return false;
      }
      start_up_fault = fault;
      fault->inject(bench);
      bench.add_summary([fault](nlohmann::json &j) {
        j["fault"] = {{"name", fault->name},
                      {"call", fault->call},
                      {"what", fault->what}};
      });
    } else {
      faults.add(parse_mid_run_fault(text));
    }
  }
  // A waveform trace shows every PWM edge on PB9.
  bench.chip.tim17.set_trace_edges(!o.vcd_path.empty());
  if (o.vcd_path.empty() && (o.vcd_from != 0 || o.vcd_to != 0 ||
                             !o.vcd_signals.empty() || !o.gtkw_path.empty())) {
    error = "--vcd-from, --vcd-to, --vcd-signals and --gtkw need --vcd";
    return false;
  }
  // An end of 0 means no end and skips this test. --vcd-from 800ms with --vcd-to 800ms is refused,
  // as the window would be empty.
  if (o.vcd_to != 0 && o.vcd_to <= o.vcd_from) {
    error = "--vcd-to must be after --vcd-from";
    return false;
  }
  bench.vcd.set_window(o.vcd_from, o.vcd_to == 0 ? kNever : o.vcd_to);
  std::vector<std::string> chosen;
  std::stringstream names(o.vcd_signals);
  // "pins,leds.bar" gives two names. An empty option gives none, and the empty list then stands
  // for every 1-bit signal.
  for (std::string name; std::getline(names, name, ',');) {
    if (!bench.vcd.knows(name) && name != "handlers") {
      error = "--vcd-signals: no signal or scope " + excerpt(name) +
              " (signals: " + bench.vcd.known_names() + ")";
      return false;
    }
    chosen.push_back(name);
  }
  bench.vcd.choose_signals(chosen);
  return true;
}

// The outputs written as the run goes.
struct LiveOutputs {
  SerialFileSink serial;
  PtyLink pty;
};

bool open_live_outputs(const Options &o, Bench &bench, LiveOutputs &live,
                       std::string &error) {
  if (!o.vcd_path.empty() && !bench.open_vcd(o.vcd_path)) {
    error = bench.vcd.output().error();
    return false;
  }
  if (!o.serial_path.empty()) {
    // Registered before the file is opened, so that a write that fails during the run stops it;
    // finish() then meets StopReason::OutputFailed.
    bench.stop_on_failure(live.serial.output());
    if (!live.serial.open(o.serial_path, bench.terminal)) {
      error = live.serial.output().error();
      return false;
    }
  }
  if (!o.leds_path.empty()) {
    bench.stop_on_failure(bench.leds.log());
    if (!bench.leds.log_changes_to(o.leds_path)) {
      error = bench.leds.log().error();
      return false;
    }
  }
  return true;
}

// The pseudo-terminal, once a terminal has opened it.
bool attach_pty(const Options &o, Bench &bench, PtyLink &pty,
                std::string &error) {
  if (!pty.open(bench.terminal, o.pty_wait, error)) {
    return false;
  }
  // The lambda holds a reference to the link and reads the count when the summary is made, so
  // `pty` must live until then. finish() drains the link first, which can still change that count.
  bench.add_summary([&pty](nlohmann::json &j) {
    j["pty"] = {{"path", pty.path()}, {"bytes_dropped", pty.bytes_dropped()}};
  });
  std::fprintf(stderr, "veltrano-sim: serial link on %s (230400 8N1)\n",
               pty.path().c_str());
  std::fflush(stderr);
  if (!pty.wait_for_terminal(o.pty_wait)) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.0f", o.pty_wait);
    error = "no terminal opened " + pty.path() + " within " + seconds + " s";
    return false;
  }
  return true;
}

int run_interactive(const Options &o, Bench &bench) {
  InteractiveBench live(bench, {o.speed, o.bounce});
  return live.run();
}

// The end of a scripted run: the pseudo-terminal drained, the summary and
// the panel written, every output closed, and the exit status.
// `failures`, for a script's tests: the line of each that failed.
int finish(const Options &o, Bench &bench, LiveOutputs &live,
           FinalOutputs &final_outputs, const RunResult &result, double wall,
           const std::vector<std::string> *failures = nullptr) {
  if (o.pty) {
    live.pty.drain(o.pty_wait);
    if (live.pty.bytes_dropped() > 0) {
      std::fprintf(stderr,
                   "veltrano-sim: the terminal on %s missed %llu bytes (it "
                   "closed, or read nothing for %g s)\n",
                   live.pty.path().c_str(),
                   static_cast<unsigned long long>(live.pty.bytes_dropped()),
                   o.pty_wait);
    }
  }
  std::string error;
  (void)bench.vcd.output().close();
  if (!o.gtkw_path.empty() &&
      !write_gtkw(o.gtkw_path, o.vcd_path, bench, error)) {
    say(error);
    return 1;
  }
  (void)live.serial.output().close();
  (void)bench.leds.log().close();
  // The summary and the panel are written even when the run failed. The result is kept, not acted
  // on at once, so that the failure that stopped the run is told first.
  const bool written = final_outputs.write(
      bench.summary(result, wall), bench.oled, bench.panel_text.lines(), error);
  // The first failure is the one to tell: a write that stopped the run.
  if (result.reason == StopReason::OutputFailed) {
    say(result.detail + " (run stopped at " +
        std::to_string(static_cast<double>(result.end) / kSecond) + " s)");
    return 1;
  }
  if (!written) {
    say(error);
    return 1;
  }
  // The results of the closes above were dropped, so failures of the outputs written during the
  // run are looked for here.
  for (OutputFile *f :
       {&bench.vcd.output(), &live.serial.output(), &bench.leds.log()}) {
    if (f->failed()) {
      say(f->error());
      return 1;
    }
  }
  if (result.reason == StopReason::SemihostingExit) {
    // The firmware's own status; a failure says why.
    if (result.exit_status != 0) {
      std::fprintf(stderr, "veltrano-sim: stopped at %.6f s: %s (%s)\n",
                   static_cast<double>(result.end) / kSecond,
                   stop_reason_name(result.reason), result.detail.c_str());
    }
    return result.exit_status;
  }
  // With a list given, the tests decide the status and result.ok() is not asked: an empty list is
  // success.
  if (failures != nullptr) {
    for (const std::string &f : *failures) {
      say(f);
    }
    return failures->empty() ? 0 : 1;
  }
  if (!result.ok()) {
    std::fprintf(stderr, "veltrano-sim: stopped at %.6f s: %s (%s)\n",
                 static_cast<double>(result.end) / kSecond,
                 stop_reason_name(result.reason), result.detail.c_str());
    return 1;
  }
  return 0;
}

// The debugger's end of a run on the emulated core.
struct DebuggerLink {
  gdb::Server server;
  std::unique_ptr<gdb::ImageTarget> target;
  OutputFile semihosting; // its console
};

bool open_semihosting(const Options &o, ImageCore &image, DebuggerLink &link,
                      std::string &error) {
  if (!link.semihosting.open(o.semihosting_path, true)) {
    error = "--semihosting: " + link.semihosting.error();
    return false;
  }
  image.serve_semihosting(link.semihosting);
  return true;
}

bool open_debugger(const Options &o, Bench &bench, ImageCore &image,
                   DebuggerLink &link, std::string &error) {
  if (!link.server.listen(o.gdb_port, error)) {
    error = "--gdb: " + error;
    return false;
  }
  link.target = std::make_unique<gdb::ImageTarget>(bench, image.cpu());
  link.target->set_semihosting(image.semihosting());
  // Both callbacks refer to `link`, which run() keeps alive through the run. The first serves a
  // session and then ends it through the target, whatever serve() returned; the second tells
  // whether a client is waiting.
  image.set_debugger(
      [&link] {
        (void)link.server.serve(*link.target);
        link.target->finish_session();
      },
      [&link] { return link.server.client_waiting(); });
  // The server's own port is printed rather than the option, which may be 0 for any free port.
  std::fprintf(stderr,
               "veltrano-sim: GDB server on 127.0.0.1:%u, the core halted at "
               "its reset vector\n",
               link.server.port());
  std::fflush(stderr);
  return true;
}

// The bench in a browser page, until a page quits or Ctrl-C; the outputs
// are written as at the end of a script.
int run_web(const Options &o, Bench &bench, LiveOutputs &live,
            FinalOutputs &final_outputs, std::unique_ptr<ImageCore> &image) {
  web::WebOptions web;
  web.server.address = o.web_bind;
  web.server.port = static_cast<std::uint16_t>(o.web_port);
  web.speed = o.speed;
  web.bounce = o.bounce;
  web.motor = o.motor;
  web.noise = o.noise;
  web.seed = o.seed;
  // A page may change the core between two runs: the image's, loaded once,
  // stays until the end, for the summary.
  web.image_core = image != nullptr;
  // Returns an empty string on success, else a message. Going to the host build only detaches a
  // loaded image, and going back attaches it again. If loading throws, `image` stays null, so the
  // next request tries to load it once more.
  web.choose_core = [&o, &bench, &image](bool want_image) -> std::string {
    if (!want_image) {
      if (image) {
        image->detach();
      }
      return {};
    }
    if (image) {
      image->attach();
      return {};
    }
    try {
      image = std::make_unique<ImageCore>(
          bench, o.image_path.empty() ? default_image() : o.image_path);
    } catch (const ImageError &e) {
      return std::string("--image ") + e.what();
    }
    return {};
  };
  // Alive until the summary is written: it reads the server's figures.
  web::WebBench page(bench, web);
  const web::WebRun r = page.run();
  // Status 2 skips finish(), so no summary, panel or save file is written.
  if (r.status == 2) {
    return 2;
  }
  return finish(o, bench, live, final_outputs, r.result, r.wall_seconds);
}

// Every firmware global a script compares exists on the core that runs it.
bool check_globals(const Script &script, Bench &bench, std::string &error) {
  // Must run after the image core is made, since the machine's firmware decides which globals are
  // known. Only comparisons with a global count; those on a report's value are passed over.
  return all_statements(script, [&](const Statement &st) {
    const Expectation &e = st.expect;
    std::string why;
    if (st.kind == Statement::Kind::Expect &&
        e.kind == Expectation::Kind::Compare && !e.value.report &&
        !bench.machine().firmware().knows_global(e.value.name, e.value.index,
                                                 why)) {
      error = "script line " + std::to_string(st.line) + ": " + why;
      return false;
    }
    return true;
  });
}

// The name of a script's one test when it has no blocks.
std::string script_name(const Options &o) {
  return o.script_file.empty()
             ? std::string("script")
             : std::filesystem::path(o.script_file).stem().string();
}

// Each failed test's line for standard error.
std::vector<std::string> failure_lines(const TestSession &session,
                                       const Script &script) {
  std::vector<std::string> lines;
  for (const TestOutcome &t : session.outcomes()) {
    if (t.passed) {
      continue;
    }
    lines.push_back(script.tests.empty() ? t.failure
                                         : "test \"" + t.name + "\" (line " +
                                               std::to_string(t.line) +
                                               ") failed: " + t.failure);
  }
  // With blocks, a count closes the list: two failures of five tests give three lines, the last "2
  // of 5 tests failed". The size is read before the line is added, so it counts failures alone.
  if (!script.tests.empty() && !lines.empty()) {
    lines.push_back(std::to_string(lines.size()) + " of " +
                    std::to_string(session.outcomes().size()) +
                    " tests failed");
  }
  return lines;
}

// The run's cycle profile and its coverage, written at the end.
bool write_core_outputs(const Options &o, ImageCore &image,
                        const CycleProfile &profile, const RunResult &result,
                        Bench &bench, FinalOutputs &final_outputs,
                        std::string &error) {
  if (!o.profile_path.empty() &&
      !final_outputs.write_profile(
          profile.report(image.image(),
                         static_cast<double>(result.end) / kSecond,
                         bench.machine().core_hz()),
          error)) {
    return false;
  }
  if (o.coverage_path.empty()) {
    return true;
  }
  try {
    // The path has to be chosen as run() chose it to load the image, so that the lines belong to
    // the blocks that ran.
    const LineCoverage coverage =
        LineCoverage::of(o.image_path.empty() ? default_image() : o.image_path,
                         image.image(), profile.blocks_run());
    if (!coverage.add_to(o.coverage_path, error)) {
      error = "--coverage: " + error;
      return false;
    }
  } catch (const ImageError &e) {
    error = std::string("--coverage: ") + e.what();
    return false;
  }
  return true;
}

int run_scripted(const Options &o, Bench &bench, const Script &script,
                 Time until, LiveOutputs &live, FinalOutputs &final_outputs,
                 DebuggerLink &debugger, ImageCore *image) {
  std::unique_ptr<CycleProfile> profile;
  // Coverage is worked out from the blocks the profile recorded, so either option needs it.
  if (image != nullptr &&
      (!o.profile_path.empty() || !o.coverage_path.empty())) {
    const MemoryLayout &layout = image->image().layout();
    profile =
        std::make_unique<CycleProfile>(layout.flash_base, layout.flash_size);
    image->cpu().set_profile(profile.get());
  }
  std::unique_ptr<RealTimePacer> pacer;
  if (o.realtime) {
    pacer = std::make_unique<RealTimePacer>(bench, o.speed);
    pacer->start();
    // The callback refers to the local `pacer`, so the target must not resume the core after this
    // function returns.
    if (debugger.target) {
      // The bench stood still while the core was halted.
      debugger.target->on_resume([&pacer] { pacer->anchor(); });
    }
  }
  TestSession session(bench);
  {
    // Cleared before the run's last words.
    std::optional<Progress> progress;
    // run_length() adds up only the statements outside test blocks, so with blocks there is no
    // total to show.
    if (script.tests.empty()) {
      progress.emplace(bench, run_length(script, until));
    }
    (void)session.run(script, script_name(o), until);
  }
  double wall = 0;
  for (const TestOutcome &t : session.outcomes()) {
    wall += t.wall_seconds;
  }
  // The last test's result stands for the run in the summary. back() needs at least one outcome,
  // so a script without blocks has to give one too, as a single test.
  const RunResult result = session.outcomes().back().result;
  std::string error;
  if (profile) {
    // The core outlives this function and `profile` does not, so the pointer is taken back before
    // the profile is read and freed.
    image->cpu().set_profile(nullptr);
    if (!write_core_outputs(o, *image, *profile, result, bench, final_outputs,
                            error)) {
      say(error);
      return 1;
    }
  }
  // Called whether or not --junit was given: write_junit() does nothing when its file is not open.
  // It comes before finish(), so the XML is written even if finish() then reports a failure.
  if (!final_outputs.write_junit(junit_xml(script_name(o), session.outcomes()),
                                 error)) {
    say(error);
    return 1;
  }
  // Without blocks, only a failed `expect` is told as a test failure. Other ends go to finish()
  // without a list, so that result.ok() decides and a stop is printed with its time and reason.
  if (script.tests.empty() && result.reason != StopReason::ExpectFailed) {
    return finish(o, bench, live, final_outputs, result, wall);
  }
  const std::vector<std::string> failures = failure_lines(session, script);
  return finish(o, bench, live, final_outputs, result, wall, &failures);
}

} // namespace

int run(const Options &o) {
  Script script;
  Time until = 0;
  std::string error;
  if (!load_script(o, script, until, error)) {
    say(error);
    return 2;
  }
  // o.until is tested, not `until`: load_script() has set the latter to one second when there is
  // no script.
  if (o.interactive && (!script.statements.empty() || o.until != 0)) {
    say("--interactive takes no script or --until");
    return 2;
  }
  if (o.web && (!script.statements.empty() || o.until != 0)) {
    say("--web takes no script or --until");
    return 2;
  }
  if (script.tests.size() > 1 && (!o.vcd_path.empty() || o.gdb || o.pty)) {
    say("--vcd, --gdb and --pty follow one power-up: a script of several "
        "test blocks powers up once per block");
    return 2;
  }
  // Test blocks are kept apart from script.statements, so the script tests above do not see them.
  if (!script.tests.empty() && (o.interactive || o.web)) {
    say("--interactive and --web take no script");
    return 2;
  }
  // The message is held while the image and the globals are checked, so their errors are told
  // first. Those checks touch `error` only when they fail, and run() then returns at once, so it
  // is still there for the test below.
  error = check_distinct(o);
  Bench bench;
  MidRunFaults faults(bench);
  std::unique_ptr<ImageCore> image;
  std::string image_warning;
  if (o.image) {
    try {
      image = std::make_unique<ImageCore>(
          bench, o.image_path.empty() ? default_image() : o.image_path);
    } catch (const ImageError &e) {
      say(std::string("--image ") + e.what());
      return 2;
    }
    if (!check_image_symbols(*image, script, error, image_warning)) {
      say(error);
      return 2;
    }
  }
  if (!check_globals(script, bench, error)) {
    say(error);
    return 2;
  }
  LiveOutputs live;
  FinalOutputs final_outputs;
  // The order matters: || stops at the first failure, so colliding paths and bad settings are
  // refused before an output is opened, and the pseudo-terminal, which waits for someone to
  // attach, comes last.
  if (!error.empty() || !configure_bench(o, bench, faults, error) ||
      !open_live_outputs(o, bench, live, error) ||
      !final_outputs.open(o, error) ||
      (o.pty && !attach_pty(o, bench, live.pty, error))) {
    say(error);
    return 2;
  }
  // Held back until the checks are over, so a refused run prints its error alone.
  if (!image_warning.empty()) {
    say(image_warning);
  }
  if (o.interactive) {
    return run_interactive(o, bench);
  }
  if (o.web) {
    return run_web(o, bench, live, final_outputs, image);
  }
  DebuggerLink debugger;
  // `image` is set whenever either option is: parse_options() refuses both without --image.
  // Semihosting comes first because open_debugger() hands it to the debugger's target.
  if (o.semihosting && !open_semihosting(o, *image, debugger, error)) {
    say(error);
    return 2;
  }
  if (o.gdb && !open_debugger(o, bench, *image, debugger, error)) {
    say(error);
    return 2;
  }
  return run_scripted(o, bench, script, until, live, final_outputs, debugger,
                      image.get());
}

} // namespace sim::app
