// Reads back a VCD trace: each signal's changes, by scope and name.
#pragma once

#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace testing_vcd {

struct Change {
  std::uint64_t time;
  std::string value; // "0", "1" or the bits of a vector
  // Member-wise equality on time and value, so whole change lists can be compared with ==.
  bool operator==(const Change &) const = default;
};

// "scope.name" -> changes, the value at #0 first.
using Trace = std::map<std::string, std::vector<Change>>;

inline Trace read_vcd(const std::string &path) {
  std::ifstream in(path);
  std::map<std::string, std::string> by_code;
  std::vector<std::string> scopes;
  Trace trace;
  std::string line;
  std::uint64_t now = 0;
  // The first word of a line picks its branch; a line that matches none, such as $timescale, is
  // skipped.
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string w;
    words >> w;
    if (w == "$scope") {
      std::string kind, name;
      words >> kind >> name;
      scopes.push_back(name);
    } else if (w == "$upscope") {
      scopes.pop_back();
    } else if (w == "$var") {
      std::string type, width, code, name;
      words >> type >> width >> code >> name;
      by_code[code] = scopes.back() + "." + name;
      // Indexing alone creates an empty list, so a declared signal that never changes still has an
      // entry.
      trace[scopes.back() + "." + name];
    } else if (!w.empty() && w[0] == '#') {
      // This time applies to each change that follows, until the next # line.
      now = std::stoull(w.substr(1));
    } else if (!w.empty() && (w[0] == '0' || w[0] == '1')) {
      // A scalar has no space between value and code: "1!" appends "1" to the signal declared with
      // code "!".
      trace[by_code[w.substr(1)]].push_back({now, w.substr(0, 1)});
    } else if (!w.empty() && w[0] == 'b') {
      // A vector's code is a separate word: "b101 %" stores "101" under code "%".
      std::string code;
      words >> code;
      trace[by_code[code]].push_back({now, w.substr(1)});
    }
  }
  return trace;
}

// The spans during which a 1-bit signal was high: [rise, fall).
inline std::vector<std::pair<std::uint64_t, std::uint64_t>>
high_spans(const std::vector<Change> &changes) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
  bool high = false;
  std::uint64_t rose = 0;
  for (const Change &c : changes) {
    // Repeated values don't split a span: 1 at 5, 1 at 7, 0 at 9 gives {5, 9}.
    if (c.value == "1" && !high) {
      high = true;
      rose = c.time;
    } else if (c.value == "0" && high) {
      high = false;
      spans.emplace_back(rose, c.time);
    }
  }
  // A signal still high after its last change gets no span for that final rise.
  return spans;
}

} // namespace testing_vcd
