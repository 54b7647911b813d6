/*
 * Turns what a page has not seen yet into one JSON text message. A section is added only for a
 * part the update carries, so a missing key means nothing new there. Binary data is made fit for
 * JSON on the way: panel dots become base64, and serial bytes become characters of the same value.
 * Samples and logic changes are sent as parallel arrays, in which one index picks out one entry
 * across them.
 */
#include "page_messages.h"

#include <cmath>
#include <nlohmann/json.hpp>

namespace sim::web {
namespace {

using nlohmann::json;

// Figures rounded to what the page shows, so that they print short: the
// double nearest a decimal prints as that decimal.
double rounded(double v, double per_unit) {
  // With per_unit 1e4, 1.23456 becomes 12346 / 1e4, which prints as 1.2346.
  return std::round(v * per_unit) / per_unit;
}

std::string bytes_as_latin1(const std::string &bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    // A JSON string must be valid UTF-8, which raw serial bytes need not be. Bytes below 0x80
    // stand as they are; a higher one becomes the two-byte form of the code point with its value,
    // so 0xE9 goes out as 0xC3 0xA9 and can be mapped back to one byte.
    if (b < 0x80) {
      out.push_back(ch);
    } else {
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  return out;
}

json status_json(const BenchStatus &s) {
  json j = {{"t", rounded(s.time_s, 1e4)},
            {"state", s.state},
            {"leds", s.leds},
            {"speed", rounded(s.speed_counts, 10)},
            {"duty", rounded(s.duty, 1e4)},
            {"dir", s.direction},
            {"paused", s.paused},
            {"bounce", s.bounce},
            {"running", s.running},
            {"boot", s.boot},
            {"motor", s.motor},
            {"noise", s.noise},
            {"seed", s.seed},
            {"faults", s.faults},
            {"core", s.image_core ? "image" : "host"}};
  // JSON has no infinity: an unpaced bench says so in words.
  if (std::isinf(s.factor)) {
    j["factor"] = "max";
  } else {
    j["factor"] = s.factor;
  }
  if (!s.notice.empty()) {
    j["notice"] = s.notice;
  }
  if (s.logic_waiting) {
    j["logic_waiting"] = true;
  }
  if (!s.running) {
    j["end"] = s.end_reason;
  }
  // Id 0 means no press has been recorded yet. An unknown latency of -1 passes through the
  // rounding unchanged, so the page still sees it as negative.
  if (s.last_press_id != 0) {
    j["press"] = {{"id", s.last_press_id},
                  {"latency_ms", rounded(s.last_press_latency_ms, 100)}};
  }
  return j;
}

} // namespace

std::string base64(const std::uint8_t *data, std::size_t size) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters per started group of three bytes: the panel's 1,024 bytes make 342 groups and
  // 1,368 characters.
  out.reserve((size + 2) / 3 * 4);
  for (std::size_t i = 0; i < size; i += 3) {
    const std::size_t n = std::min<std::size_t>(3, size - i);
    // The group is packed into 24 bits from the top, absent bytes staying zero, and read out six
    // bits at a time. A lone 0x4D gives digits 19 and 16, then two pads: "TQ==".
    std::uint32_t v = static_cast<std::uint32_t>(data[i]) << 16;
    if (n > 1) {
      v |= static_cast<std::uint32_t>(data[i + 1]) << 8;
    }
    if (n > 2) {
      v |= data[i + 2];
    }
    out.push_back(kDigits[(v >> 18) & 63]);
    out.push_back(kDigits[(v >> 12) & 63]);
    out.push_back(n > 1 ? kDigits[(v >> 6) & 63] : '=');
    out.push_back(n > 2 ? kDigits[v & 63] : '=');
  }
  return out;
}

std::string encode_update(const Update &u) {
  json j = {{"type", "frame"}};
  if (u.status) {
    j["status"] = status_json(*u.status);
  }
  if (u.panel) {
    j["panel"] = {{"dots", base64(u.panel->dots.data(), u.panel->dots.size())},
                  {"contrast", u.panel->contrast},
                  {"lines", u.panel->lines}};
  }
  if (!u.samples.empty()) {
    json t = json::array();
    json speed = json::array();
    json duty = json::array();
    for (const Sample &s : u.samples) {
      t.push_back(rounded(s.time_s, 1e4));
      speed.push_back(rounded(s.speed_counts, 10));
      duty.push_back(rounded(s.duty, 1e4));
    }
    j["samples"] = {{"t", t}, {"speed", speed}, {"duty", duty}};
  }
  if (!u.serial.empty()) {
    j["serial"] = bytes_as_latin1(u.serial);
  }
  if (u.logic) {
    // Times in nanoseconds from the window's start, each change's from the
    // one before, so that they print short.
    const LogicCapture &c = *u.logic;
    json dt = json::array();
    json id = json::array();
    json v = json::array();
    // Starting from c.from makes the first difference an offset into the window: with from 1000,
    // changes at 1000, 1250 and 1400 give 0, 250 and 150. A reader must add them up in order to
    // recover the times.
    Time last = c.from;
    for (const LogicCapture::Change &ch : c.changes) {
      dt.push_back(ch.when - last);
      last = ch.when;
      id.push_back(ch.id);
      v.push_back(ch.value);
    }
    j["logic"] = {{"from", c.from},
                  {"to", c.to},
                  {"names", c.names},
                  {"initial", c.initial},
                  {"dt", dt},
                  {"id", id},
                  {"v", v}};
  }
  if (u.serial_skipped != 0) {
    j["serial_skipped"] = u.serial_skipped;
  }
  // Panel lines are read back from the glass: '?' stands for any unknown
  // cell, so the text is plain ASCII.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

} // namespace sim::web
