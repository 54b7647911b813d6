/*
 * Turns the command line into an Options and decides whether the run goes ahead. parse_options()
 * registers the options group by group with CLI11, each bound to a field of the caller's Options,
 * so app.parse() fills the fields directly once their validators have passed. It then records
 * which options were given, refuses those that lack the emulated core they need, and returns a
 * Parsed. CLI11's errors pass through without_repeated_name(), in_plain_words() and error_line(),
 * in that order, to become one readable line. The motor text is only checked for being non-empty
 * here; configure_bench() in run.cpp has it parsed.
 */
#include "options.h"

#include <CLI/CLI.hpp>

#include "bench/init_faults.h"
#include "bench/mid_run_faults.h"
#include "bench/motor.h"
#include "validators.h"

namespace sim::app {
namespace {

constexpr std::size_t kMaxErrorLine = 300;

void add_script_options(CLI::App &app, Options &o) {
  auto *text = app.add_option("-e", o.script_text,
                              "script text: statements separated by ';' "
                              "(press up|down|regul [bounce N]; wait 250ms; "
                              "until state=N [timeout 5s]; expect serial|"
                              "screen|leds|pin|state=N|NAME|report ...; test "
                              "\"NAME\" ... end)")
                   ->check(not_empty("-e"));
  auto *file = app.add_option("--script", o.script_file, "script file")
                   ->check(file_name("--script"))
                   ->check(CLI::ExistingFile);
  // CLI11 makes an exclusion work both ways: giving both is a parse error. load_script() counts on
  // it, since a file's text would replace the text of -e.
  text->excludes(file);
  // transform() replaces the text before CLI11 converts it, so "2s" reaches the numeric field as a
  // plain number. check() would only accept or refuse the text, and the conversion would then fail
  // on the unit.
  app.add_option("--until", o.until,
                 "run until this simulated time (e.g. 2s, 500ms); default: "
                 "the script's end, or 1s without a script")
      ->transform(duration("--until"));
}

void add_output_options(CLI::App &app, Options &o) {
  app.add_option("--vcd", o.vcd_path,
                 "write the waveforms (pins, bus lines bit by bit, LEDs) to a "
                 "VCD file, 1-bit signals only")
      ->check(file_name("--vcd"));
  app.add_option("--vcd-from", o.vcd_from,
                 "start the VCD trace at this bench time (e.g. 800ms)")
      ->transform(duration("--vcd-from"));
  app.add_option("--vcd-to", o.vcd_to,
                 "end the VCD trace at this bench time (e.g. 1.2s)")
      ->transform(duration("--vcd-to"));
  app.add_option("--vcd-signals", o.vcd_signals,
                 "the signals of the VCD trace, comma-separated: a name "
                 "(PA2_TX), a scope (pins, leds) or both (leds.bar, the "
                 "8-bit vector, only when named)")
      ->check(not_empty("--vcd-signals"));
  app.add_option("--gtkw", o.gtkw_path,
                 "write a GTKWave save file for the VCD trace: signals "
                 "grouped, the LED bar as a bus, markers at the presses")
      ->check(file_name("--gtkw"));
  app.add_option("--serial", o.serial_path,
                 "write the bytes the instrument sends, exactly as sent, to a "
                 "file (- for standard output)")
      ->check(file_name("--serial"));
  app.add_option("--json", o.json_path,
                 "write a summary of the run (JSON; - for standard output)")
      ->check(file_name("--json"));
  app.add_option("--screen", o.screen_path,
                 "write what the OLED panel shows at the end as a PNG")
      ->check(file_name("--screen"));
  app.add_flag("--screen-text", o.screen_text,
               "print what the OLED panel shows at the end, and its four "
               "text lines as read back");
  app.add_option("--leds", o.leds_path,
                 "write a line per change of the LED bar: time, the eight "
                 "LEDs from LED0 ('#' lit, '.' dark) and the pattern in hex "
                 "(- for standard output)")
      ->check(file_name("--leds"));
  app.add_option("--junit", o.junit_path,
                 "write the script's tests (each `test` block, or the whole "
                 "script) as JUnit XML: a testcase each, with its failure, "
                 "wall time, bench time and serial text (- for standard "
                 "output)")
      ->check(file_name("--junit"));
}

void add_serial_link_options(CLI::App &app, Options &o) {
  app.add_flag("--pty", o.pty,
               "expose the serial link as a pseudo-terminal (path printed at "
               "start; attach picocom or socat at 230400 8N1); the run starts "
               "once a terminal has opened it, and the link stays open until "
               "the terminal leaves");
  app.add_option("--pty-wait", o.pty_wait,
                 "seconds to wait for a terminal to attach, and for it to "
                 "leave after the run; a terminal that reads nothing for as "
                 "long loses the bytes sent meanwhile (default 30)")
      ->check(number_in("--pty-wait", 0, 86400, "a number of seconds"));
}

void add_people_options(CLI::App &app, Options &o) {
  app.add_flag("--interactive", o.interactive,
               "run the bench in this terminal: panel, LEDs, motor and "
               "serial lines live; keys press the buttons");
  // With zero values allowed, a bare --realtime takes the default_str() text, so it means a factor
  // of 1. Whether the option was given at all is found by its count in parse_options(), as the
  // field holds 1.0 either way.
  app.add_option("--realtime", o.speed,
                 "pace the run at real time, or at FACTOR simulated "
                 "seconds per wall second (1/16 to 256)")
      ->expected(0, 1)
      ->default_str("1")
      ->check(number_in("--realtime", 1.0 / 16, 256.0, "a speed factor"));
  app.add_option(
         "--bounce", o.bounce,
         "interactive: bounce edges added to every key press (b toggles)")
      ->transform(whole_in("--bounce", 0, 20));
}

void add_web_options(CLI::App &app, Options &o) {
  // The upper limit keeps the port within the 16 bits that run_web() casts it to.
  auto *web =
      app.add_option("--web", o.web_port,
                     "serve the bench as a web page on PORT (default 8080; 0: "
                     "any free port): panel, LEDs, buttons, live plots and "
                     "the serial terminal; runs until the page's Quit or "
                     "Ctrl-C")
          ->expected(0, 1)
          ->default_str("8080")
          ->transform(whole_in("--web", 0, 65535));
  app.add_option("--web-bind", o.web_bind,
                 "address the page is served on (default 127.0.0.1: this "
                 "machine only); any other lets anyone on that network press "
                 "the buttons")
      ->check(not_empty("--web-bind"))
      ->needs(web);
  // get_option() throws if the name is not registered yet, so add_people_options() must have run
  // before this function.
  web->excludes(app.get_option("--interactive"));
}

void add_motor_options(CLI::App &app, Options &o) {
  app.add_option("--motor", o.motor,
                 std::string("motor model: first-order:K=30,tau=40ms (K in "
                             "counts per duty percent) or dc:R=2,L=1mH,Ke=..,"
                             "Kt=..,J=..,B=..,Tc=..,V=12,S=5 (S in counts per "
                             "rad/s); default ") +
                     kDefaultMotor)
      ->check(not_empty("--motor"));
  app.add_option("--noise", o.noise,
                 "speed sensor noise, RMS in converter counts (default 0)")
      ->check(number_in("--noise", 0, 4095, "a number of counts"));
  app.add_option("--seed", o.seed, "seed of the sensor noise (default 1)")
      ->transform(whole_in("--seed", 0, 4294967295.0));
}

// A start-up fault's name, or a mid-run fault with its time.
std::string check_fault(std::string &text) {
  // A CLI11 validator returns an empty string to accept and a message to refuse. A start-up fault
  // is accepted only as its bare name, so the whole text is tried first.
  if (find_init_fault(text) != nullptr) {
    return {};
  }
  // For "spi-stall@2s+500ms" the name is "spi-stall"; without an '@', find() gives npos and the
  // whole text is the name.
  const std::string name = text.substr(0, text.find('@'));
  if (find_init_fault(name) != nullptr) {
    return "fault " + excerpt(text) +
           ": a start-up fault takes no time, it acts at power-up";
  }
  if (find_mid_run_fault(name) == nullptr) {
    return "unknown fault " + excerpt(name) + "; one of " + init_fault_names() +
           ", " + mid_run_fault_names();
  }
  // Parsed only for the exception it may throw. configure_bench() parses the same text again
  // outside its try block, so a bad time has to be refused here, as a usage error with status 2.
  try {
    (void)parse_mid_run_fault(text);
  } catch (const std::invalid_argument &e) {
    return "fault " + excerpt(text) + ": " + e.what();
  }
  return {};
}

void add_fault_options(CLI::App &app, Options &o) {
  app.add_option("--fault", o.faults,
                 "make one start-up call fail through its model, to see "
                 "Error_Handler (the run then exits with status 1): " +
                     init_fault_names() +
                     "; or, as NAME@TIME[+DURATION] (e.g. spi-stall@2s+500ms; "
                     "without DURATION to the end), switch a model fault on "
                     "during the run: " +
                     mid_run_fault_names() + "; may be repeated")
      ->check(CLI::Validator(check_fault, "FAULT"));
}

void add_core_options(CLI::App &app, Options &o) {
  // No default_str() here: a bare --image leaves image_path empty, and run() then takes
  // default_image().
  app.add_option("--image", o.image_path,
                 std::string("run the board image (ELF) on an emulated "
                             "Cortex-M4F instead of the host build; default ") +
                     default_image())
      ->expected(0, 1)
      ->check(file_name("--image"));
  app.add_option("--gdb", o.gdb_port,
                 "with --image: serve GDB's remote protocol on "
                 "127.0.0.1:PORT (default 3333, 0 for any free port); the "
                 "core waits, halted at its reset vector, for gdb-multiarch's "
                 "`target remote :PORT`")
      ->expected(0, 1)
      ->default_str("3333")
      ->check(CLI::Range(0U, 65535U));
  app.add_option("--profile", o.profile_path,
                 "with --image: write the cycles spent per function (from "
                 "the ELF's symbols), sorted, with their share of the run "
                 "and the exceptions they ran for (- for standard output)")
      ->check(file_name("--profile"));
  app.add_option("--coverage", o.coverage_path,
                 "with --image: add the firmware lines and functions the run "
                 "executed to this lcov tracefile (created if missing; runs "
                 "add up; genhtml renders it)")
      ->check(file_name("--coverage"));
  app.add_option("--semihosting", o.semihosting_path,
                 "with --image: serve ARM semihosting (BKPT 0xAB: SYS_WRITEC, "
                 "SYS_WRITE0, SYS_WRITE to FILE, standard output by default; "
                 "SYS_CLOCK; SYS_EXIT ends the run with its status)")
      ->expected(0, 1)
      ->default_str("-")
      ->check(file_name("--semihosting"));
}

// CLI11 puts the option's name before a validator's message; ours name it
// already.
std::string without_repeated_name(const std::string &message) {
  // The rfind() at position 0 is a prefix test: only a message that opens with an option's name is
  // shortened. "--vcd: --vcd needs a name" splits into "--vcd" and "--vcd needs a name"; the
  // second starts with the first, so it is returned alone.
  const std::size_t colon = message.find(": ");
  if (colon == std::string::npos || message.rfind("-", 0) != 0) {
    return message;
  }
  const std::string name = message.substr(0, colon);
  const std::string rest = message.substr(colon + 2);
  if (rest.rfind(name, 0) == 0) {
    return rest;
  }
  return message;
}

// CLI11 names an option given no value in its own terms ("--until: 1
// required UINT:TIME missing").
std::string in_plain_words(const std::string &message) {
  // For "--until: 1 required UINT:TIME missing" the first ": " is at 7, " required " follows it
  // and " missing" ends the text, so the result is "--until needs a value". The colon in UINT:TIME
  // has no space after it and is not found. The size test comes before the subtraction, which
  // would wrap on a message shorter than " missing".
  const std::size_t colon = message.find(": ");
  const std::string missing = " missing";
  if (colon == std::string::npos || message.rfind("-", 0) != 0 ||
      message.find(" required ", colon) == std::string::npos ||
      message.size() < missing.size() ||
      message.compare(message.size() - missing.size(), missing.size(),
                      missing) != 0) {
    return message;
  }
  return message.substr(0, colon) + " needs a value";
}

} // namespace

const char *default_image() {
  return VELTRANO_DEFAULT_IMAGE;
}

std::string error_line(const std::string &message) {
  std::string line = "veltrano-sim: ";
  for (const char c : message) {
    if (line.size() >= kMaxErrorLine) {
      line += "...";
      break;
    }
    // A newline becomes a space and other control characters a '?'. Through the cast, bytes of
    // 0x80 and above, as in UTF-8 text, are kept; as a signed char they would be negative and
    // count as below 0x20.
    if (c == '\n' || c == '\r') {
      line += ' ';
    } else if (static_cast<unsigned char>(c) < 0x20) {
      line += '?';
    } else {
      line += c;
    }
  }
  while (!line.empty() && line.back() == ' ') {
    line.pop_back();
  }
  return line;
}

// On Exit the fields of `options` may be only partly filled, so the caller must look at the
// outcome before it uses them.
Parsed parse_options(int argc, const char *const *argv, Options &options) {
  CLI::App app{"veltrano-sim: the motor-identification bench, simulated. "
               "Runs the instrument's firmware from reset on a model of its "
               "board, driven by a script."};
  add_script_options(app, options);
  add_output_options(app, options);
  add_serial_link_options(app, options);
  add_people_options(app, options);
  add_web_options(app, options);
  add_motor_options(app, options);
  add_fault_options(app, options);
  add_core_options(app, options);
  Parsed parsed;
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp &) {
    // CallForHelp derives from ParseError, so its handler has to come first; otherwise --help
    // would end as an error with status 2. Here the status keeps its default of 0.
    parsed.outcome = Parsed::Outcome::Exit;
    parsed.message = app.help();
    return parsed;
  } catch (const CLI::ParseError &e) {
    parsed.outcome = Parsed::Outcome::Exit;
    parsed.status = 2;
    parsed.message =
        error_line(in_plain_words(without_repeated_name(e.what())));
    return parsed;
  }
  // The count tells a bare option from one not given, which the values cannot: after a bare --web
  // the port is 8080, the same as the field's default.
  options.realtime = app.get_option("--realtime")->count() > 0;
  options.web = app.get_option("--web")->count() > 0;
  options.image = app.get_option("--image")->count() > 0;
  options.gdb = app.get_option("--gdb")->count() > 0;
  options.semihosting = app.get_option("--semihosting")->count() > 0;
  if (options.semihosting && options.semihosting_path.empty()) {
    options.semihosting_path = "-";
  }
  // The debugger and the profile need the emulated core.
  const char *conflict = nullptr;
  // The first match wins, so the missing image is told before a clash: --gdb with --web but
  // without --image asks for --image.
  if (options.gdb && !options.image) {
    conflict = "--gdb debugs the emulated core: give --image";
  } else if (options.semihosting && !options.image) {
    conflict = "--semihosting serves the emulated core: give --image";
  } else if (!options.profile_path.empty() && !options.image) {
    conflict = "--profile counts the emulated core's cycles: give --image";
  } else if (!options.coverage_path.empty() && !options.image) {
    conflict = "--coverage follows the emulated core: give --image";
  } else if (options.gdb && options.interactive) {
    conflict = "--gdb takes no --interactive";
  } else if (options.gdb && options.web) {
    conflict = "--gdb takes no --web";
  }
  if (conflict != nullptr) {
    parsed.outcome = Parsed::Outcome::Exit;
    parsed.status = 2;
    parsed.message = error_line(conflict);
    return parsed;
  }
  // An absent --until also leaves 0, which load_script() reads as the script's end. Only the count
  // shows that `--until 0s` was typed, and it is refused rather than taken for no limit.
  if (app.get_option("--until")->count() > 0 && options.until == 0) {
    parsed.outcome = Parsed::Outcome::Exit;
    parsed.status = 2;
    parsed.message = error_line("--until must be after power-up");
  }
  return parsed;
}

} // namespace sim::app
