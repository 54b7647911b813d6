/*
 * Writes a GTKWave save file to go with a VCD trace: a header with the dump file and start time, a
 * marker line made from the script's presses, then the signal groups. It asks the bench's trace
 * which signals it writes and lists only those. It reads the press times, so it belongs after the
 * run.
 */
#include "gtkw.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <vector>

namespace sim {
namespace {

struct Group {
  const char *title;
  std::vector<const char *> signals; // scope.name
};

// Each name must match the scope and name the signal was declared with; one that does not match is
// left out without an error.
const std::array<Group, 7> kGroups = {{
    {"Buttons", {"pins.PA0_BP_UP", "pins.PB1_BP_Down", "pins.PB2_Regul"}},
    {"Motor",
     {"pins.PB9_PWM", "pins.PC12_dir", "pins.PD2_dir", "pins.PC10_dir",
      "pins.PC6_probe"}},
    {"Serial link", {"pins.PA2_TX", "pins.PA3_RX"}},
    {"LED expander (SPI1)",
     {"pins.PA15_CS", "pins.PB3_SCK", "pins.PB5_MOSI", "pins.PB4_MISO"}},
    {"LEDs",
     {"leds.LED0", "leds.LED1", "leds.LED2", "leds.LED3", "leds.LED4",
      "leds.LED5", "leds.LED6", "leds.LED7"}},
    {"Display (I2C1)", {"pins.PB6_SCL", "pins.PB7_SDA"}},
    {"Other pins", {"pins.PA1", "pins.PC7", "pins.PC8"}},
}};

// GTKWave's trace flags: binary, hexadecimal, group start and end.
constexpr const char *kBinary = "@28";
constexpr const char *kHex = "@22";
constexpr const char *kGroupOpen = "@800200";
constexpr const char *kGroupClose = "@1000200";
constexpr int kNamedMarkers = 26;

} // namespace

bool write_gtkw(const std::string &path, const std::string &vcd_path,
                const Bench &bench, std::string &error) {
  OutputFile out;
  if (!out.open(path)) {
    error = out.error();
    return false;
  }
  // realpath gives null if the trace does not exist yet, and the path is then written as given.
  // The buffer it allocates is ours to free, and freeing null is harmless.
  char *full = realpath(vcd_path.c_str(), nullptr);
  out.print("[*] veltrano-sim\n[dumpfile] \"%s\"\n",
            full != nullptr ? full : vcd_path.c_str());
  std::free(full);
  out.print("[timestart] %llu\n[size] 1400 900\n[signals_width] 220\n",
            static_cast<unsigned long long>(bench.vcd.window_start()));
  // Zoom, the primary marker, then the named markers A to Z: the presses.
  const std::vector<Time> &presses = bench.press_times();
  out.print("*-24.000000 -1");
  // The line always has 26 marker fields, with -1 for an unused one. Presses after the 26th get no
  // marker.
  for (int k = 0; k < kNamedMarkers; ++k) {
    const bool have = static_cast<std::size_t>(k) < presses.size();
    out.print(" %lld", have ? static_cast<long long>(presses[k]) : -1LL);
  }
  out.print("\n");
  for (const Group &g : kGroups) {
    std::vector<std::string> shown;
    for (const char *s : g.signals) {
      if (bench.vcd.writes(s)) {
        shown.push_back(std::string("bench.") + s);
      }
    }
    if (shown.empty()) {
      continue;
    }
    out.print("%s\n-%s\n", kGroupOpen, g.title);
    // The bus is declared as bits 7 to 0, so it is written only when all eight LEDs are in the
    // trace.
    if (std::string(g.title) == "LEDs" && shown.size() == 8) {
      // LED7 first: the bus reads as the pattern in hexadecimal.
      out.print("%s\n#{bench.leds.bar[7:0]}", kHex);
      for (auto it = shown.rbegin(); it != shown.rend(); ++it) {
        out.print(" %s", it->c_str());
      }
      out.print("\n");
    }
    out.print("%s\n", kBinary);
    for (const std::string &s : shown) {
      out.print("%s\n", s.c_str());
    }
    out.print("%s\n-%s\n", kGroupClose, g.title);
  }
  // The prints above are not checked one by one; a failure is reported here, through close().
  if (!out.close()) {
    error = out.error();
    return false;
  }
  return true;
}

} // namespace sim
