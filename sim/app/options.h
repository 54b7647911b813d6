// The simulator's command line: what a run is asked to do, read and checked
// before anything runs.
#pragma once

#include <string>
#include <vector>

#include "core/sim_time.h"

namespace sim::app {

struct Options {
  // The script: text given with -e, or a file.
  std::string script_text;
  std::string script_file;
  Time until = 0; // 0: the script's end (1 s without a script)

  // Outputs ("-" is standard output where the option allows it).
  std::string serial_path;
  std::string json_path;
  std::string vcd_path;
  Time vcd_from = 0, vcd_to = 0; // 0: from power-up, to the end
  std::string vcd_signals;       // comma-separated; empty: every 1-bit one
  std::string gtkw_path;
  std::string leds_path;
  std::string screen_path;
  bool screen_text = false;

  // The serial link as a pseudo-terminal.
  bool pty = false;
  double pty_wait = 30.0; // seconds

  // The bench for people, and pacing.
  bool interactive = false;
  bool realtime = false;
  double speed = 1.0; // bench seconds per wall second
  int bounce = 0;

  // The bench as a web page: served on web_bind, port web_port.
  bool web = false;
  int web_port = 8080; // 0: any free port
  std::string web_bind = "127.0.0.1";

  // The motor and its sensor.
  std::string motor;
  double noise = 0.0; // RMS counts
  unsigned seed = 1;

  // Each --fault: a start-up call made to fail, or a model fault switched
  // on during the run (NAME@TIME[+DURATION]).
  std::vector<std::string> faults;

  // The board image on the emulated core instead of the host build.
  bool image = false;
  std::string image_path; // empty: the default image
  // A debugger on the emulated core: GDB's remote protocol on 127.0.0.1.
  bool gdb = false;
  unsigned gdb_port = 3333; // 0: any free port
  // The emulated core's cycles per function, written at the end.
  std::string profile_path;
  // ARM semihosting served on the emulated core, its console to this file
  // ("-": standard output).
  bool semihosting = false;
  std::string semihosting_path = "-";
  // The emulated core's line coverage, added to an lcov tracefile.
  std::string coverage_path;
  // The script's tests as JUnit XML.
  std::string junit_path;
};

// The board image --image runs when given no file.
const char *default_image();

// What reading the command line decided.
struct Parsed {
  enum class Outcome { Run, Exit };
  Outcome outcome = Outcome::Run;
  int status = 0;      // with Exit: 0 for --help, 2 for an error
  std::string message; // with Exit: the help text, or one line of error
};

Parsed parse_options(int argc, const char *const *argv, Options &options);

// One line for an error: the program's name, newlines and control
// characters made visible, and cut to a readable length.
std::string error_line(const std::string &message);

} // namespace sim::app
