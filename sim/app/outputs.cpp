/*
 * Finds out which files a run would write, refuses two uses of one file, and writes the results
 * that come at the end. check_distinct() compares each output with the script file and with the
 * outputs before it through same_file(), which asks the system for each path's identity; it has to
 * run before the outputs are opened, or the script could be overwritten. FinalOutputs opens its
 * files before the run and fills them after it, and a file that was not asked for stays closed and
 * is passed over.
 */
#include "outputs.h"

#include <climits>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include "bench/oled_view.h"
#include "validators.h"

namespace sim::app {
namespace {

// Either `exists` is set and dev and ino identify the file, or only `resolved` is filled.
// same_file() never compares one form with the other.
struct FileIdentity {
  bool exists = false;
  bool device = false; // a character device (/dev/null, a terminal)
  dev_t dev = 0;
  ino_t ino = 0;
  std::string resolved; // for a file not yet made: its resolved path
};

std::string directory_of(const std::string &path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos
             ? std::string(".")
             : (slash == 0 ? "/" : path.substr(0, slash));
}

// Where a file not yet made will be created: its directory resolved, and a
// symbolic link that leads nowhere followed to the name it will create.
std::string resolved_path(const std::string &path) {
  std::string at = path;
  // As the kernel does, give up on a loop of links.
  for (int hops = 0; hops < 40; ++hops) {
    char target[PATH_MAX];
    // readlink() fails on a name that is not a link, which ends the walk. It writes no terminating
    // zero, so the length comes from its result.
    const ssize_t n = ::readlink(at.c_str(), target, sizeof target - 1);
    if (n <= 0) {
      break;
    }
    const std::string link(target, static_cast<std::size_t>(n));
    // A relative target counts from the link's own directory: out/last pointing to new.json
    // becomes out/new.json.
    at = link[0] == '/' ? link : directory_of(at) + "/" + link;
  }
  const std::size_t slash = at.find_last_of('/');
  const std::string base =
      slash == std::string::npos ? at : at.substr(slash + 1);
  char buf[PATH_MAX];
  // realpath() needs a path that exists, so it is given the directory alone and the base name is
  // added back. If the directory is missing too, the path is compared as spelled.
  if (::realpath(directory_of(at).c_str(), buf) == nullptr) {
    return at;
  }
  return std::string(buf) + "/" + base;
}

FileIdentity identify(const std::string &path) {
  FileIdentity id;
  struct stat st {};
  // "-" is looked up by its descriptor, so --json out.txt with standard output redirected to
  // out.txt is seen as one file.
  const int rc =
      path == "-" ? ::fstat(STDOUT_FILENO, &st) : ::stat(path.c_str(), &st);
  if (rc == 0) {
    id.exists = true;
    id.device = S_ISCHR(st.st_mode);
    id.dev = st.st_dev;
    id.ino = st.st_ino;
  } else {
    id.resolved = resolved_path(path);
  }
  return id;
}

bool same_file(const std::string &a, const std::string &b) {
  // Two outputs on standard output would mix even on a terminal, which the device exception below
  // lets pass only for two named paths.
  if (a == "-" && b == "-") {
    return true;
  }
  const FileIdentity x = identify(a);
  const FileIdentity y = identify(b);
  if (x.exists && y.exists) {
    // Writing twice to /dev/null or to a terminal mixes nothing up.
    return x.dev == y.dev && x.ino == y.ino &&
           !(x.device && a != "-" && b != "-");
  }
  return !x.exists && !y.exists && x.resolved == y.resolved;
}

std::string shown(const std::string &path) {
  return path == "-" ? std::string("standard output") : excerpt(path);
}

} // namespace

std::vector<std::pair<std::string, std::string>>
requested_outputs(const Options &o) {
  std::vector<std::pair<std::string, std::string>> out;
  const std::pair<const char *, const std::string *> all[] = {
      {"--serial", &o.serial_path},     {"--json", &o.json_path},
      {"--vcd", &o.vcd_path},           {"--leds", &o.leds_path},
      {"--screen", &o.screen_path},     {"--gtkw", &o.gtkw_path},
      {"--profile", &o.profile_path},   {"--junit", &o.junit_path},
      {"--coverage", &o.coverage_path},
  };
  for (const auto &[option, path] : all) {
    if (!path->empty()) {
      out.emplace_back(option, *path);
    }
  }
  // Standard output is this option's default and is left out, so the firmware's console may share
  // it with another output.
  if (o.semihosting && o.semihosting_path != "-") {
    out.emplace_back("--semihosting", o.semihosting_path);
  }
  return out;
}

std::string check_distinct(const Options &o) {
  const auto outputs = requested_outputs(o);
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const auto &[option, path] = outputs[i];
    if (!o.script_file.empty() && path != "-" &&
        same_file(path, o.script_file)) {
      return option + " " + shown(path) +
             " is the script file; the run "
             "would overwrite it";
    }
    // Only earlier outputs are compared, so each pair is tested once and the message names them in
    // list order.
    for (std::size_t k = 0; k < i; ++k) {
      if (same_file(outputs[k].second, path)) {
        return outputs[k].first + " and " + option + " write the same file (" +
               shown(path) + "); give each its own";
      }
    }
  }
  return {};
}

bool FinalOutputs::write_profile(const std::string &text, std::string &error) {
  if (!profile_.is_open()) {
    return true;
  }
  profile_.write(text);
  if (!profile_.close()) {
    error = profile_.error();
    return false;
  }
  return true;
}

bool FinalOutputs::write_junit(const std::string &text, std::string &error) {
  if (!junit_.is_open()) {
    return true;
  }
  junit_.write(text);
  if (!junit_.close()) {
    error = junit_.error();
    return false;
  }
  return true;
}

bool FinalOutputs::open(const Options &o, std::string &error) {
  if (!o.junit_path.empty() && !junit_.open(o.junit_path)) {
    error = junit_.error();
    return false;
  }
  if (!o.profile_path.empty() && !profile_.open(o.profile_path)) {
    error = profile_.error();
    return false;
  }
  if (!o.json_path.empty() && !json_.open(o.json_path)) {
    error = json_.error();
    return false;
  }
  if (!o.screen_path.empty() && !screen_.open(o.screen_path)) {
    error = screen_.error();
    return false;
  }
  if (o.screen_text && !text_.open("-")) {
    error = text_.error();
    return false;
  }
  return true;
}

bool FinalOutputs::write(const nlohmann::json &summary, const OledModule &oled,
                         const std::array<std::string, 4> &lines,
                         std::string &error) {
  if (screen_.is_open()) {
    std::string why;
    if (!write_oled_png(oled, screen_.stream(), why)) {
      error = "cannot write " + screen_.name() + ": " + why;
      return false;
    }
  }
  if (text_.is_open()) {
    text_.write(oled_terminal_picture(oled));
    for (const std::string &line : lines) {
      text_.write("  " + line + "\n");
    }
  }
  if (json_.is_open()) {
    json_.write(summary.dump(2) + "\n");
  }
  // All three are closed, asked for or not, so this counts on close() reporting success for a file
  // that was never opened.
  for (OutputFile *f : {&screen_, &text_, &json_}) {
    if (!f->close()) {
      error = f->error();
      return false;
    }
  }
  return true;
}

} // namespace sim::app
