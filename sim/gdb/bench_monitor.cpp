/*
 * Turns a monitor command line into an action on the bench and a text reply. run splits the line
 * into words and picks the command by the first word and the word count, so a known command with
 * the wrong number of words gets the unknown-command reply and the help.
 */
#include "bench_monitor.h"

#include <cstdio>
#include <sstream>
#include <vector>

#include "bench/bench.h"
#include "bench/oled_view.h"

namespace sim::gdb {
namespace {

constexpr const char *kHelp =
    "monitor commands:\n"
    "  press up|down|regul [bounce N]  press a button now (bench time)\n"
    "  time                            the bench time\n"
    "  screen                          what the OLED panel shows\n";

} // namespace

std::vector<std::string> words_of(std::string_view command) {
  std::istringstream in{std::string(command)};
  std::vector<std::string> words;
  for (std::string w; in >> w;) {
    words.push_back(w);
  }
  return words;
}

std::string BenchMonitor::run(std::string_view command) {
  const std::vector<std::string> w = words_of(command);
  if (w.empty() || w[0] == "help") {
    return kHelp;
  }
  if (w[0] == "time" && w.size() == 1) {
    char text[64];
    // Converting to double before the division keeps the fraction of a second.
    std::snprintf(text, sizeof text, "bench time %.9f s\n",
                  static_cast<double>(bench_.now()) / kSecond);
    return text;
  }
  if (w[0] == "screen" && w.size() == 1) {
    std::string text = oled_terminal_picture(bench_.oled);
    for (const std::string &line : bench_.panel_text.lines()) {
      text += "  " + line + "\n";
    }
    return text;
  }
  if (w[0] == "press" && (w.size() == 2 || w.size() == 4)) {
    Button b{};
    if (w[1] == "up") {
      b = Button::Up;
    } else if (w[1] == "down") {
      b = Button::Down;
    } else if (w[1] == "regul") {
      b = Button::Regul;
    } else {
      return "press: up, down or regul, not " + w[1] + "\n";
    }
    int bounce = 0;
    if (w.size() == 4) {
      char *end = nullptr;
      const long n = std::strtol(w[3].c_str(), &end, 10);
      // The end pointer must reach the end of the word, so "5x" is refused rather than read as 5.
      if (w[2] != "bounce" || *end != '\0' || n < 0 || n > 20) {
        return "press: bounce takes 0 to 20 edges\n";
      }
      bounce = static_cast<int>(n);
    }
    // Reached only once all words are checked, so a refused command presses nothing.
    bench_.buttons.press(b, bounce);
    char text[80];
    std::snprintf(text, sizeof text, "pressed %s at %.6f s\n", w[1].c_str(),
                  static_cast<double>(bench_.now()) / kSecond);
    return text;
  }
  return "unknown monitor command: " + std::string(command) + "\n" + kHelp;
}

} // namespace sim::gdb
