// The files a run writes, checked before it starts (none may be another
// output or the script) and written with every failure reported.
#pragma once

#include <array>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench/output_file.h"
#include "options.h"

namespace sim {
class OledModule;
}

namespace sim::app {

// The outputs the options ask for, as (option, path) pairs.
std::vector<std::pair<std::string, std::string>>
requested_outputs(const Options &o);

// Empty if every output is a file of its own and none is the script file;
// otherwise the message saying which collide. Files are compared as the
// system identifies them (device and inode, or the resolved path of a file
// not yet made), not by their names.
std::string check_distinct(const Options &o);

// The summary and the panel at the end of a run, created before the run.
class FinalOutputs {
public:
  // False with `error` set if a file cannot be created.
  bool open(const Options &o, std::string &error);
  // Writes them; false with `error` set at the first failure.
  // `lines`: the panel's text, from its last whole drawings.
  bool write(const nlohmann::json &summary, const OledModule &oled,
             const std::array<std::string, 4> &lines, std::string &error);
  // The emulated core's cycle profile (--profile).
  bool write_profile(const std::string &text, std::string &error);
  // The script's tests as JUnit XML (--junit).
  bool write_junit(const std::string &text, std::string &error);

private:
  OutputFile profile_;
  OutputFile junit_;
  OutputFile json_;
  OutputFile screen_;
  OutputFile text_;
};

} // namespace sim::app
