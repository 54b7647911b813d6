// Writes test outcomes as JUnit XML.
#include "junit.h"

#include <cstdio>

namespace sim {
namespace {

// Length of the valid UTF-8 sequence at s[i] (0: not one).
std::size_t utf8_length(const std::string &s, std::size_t i) {
  // The result is 0 for a stray continuation byte, for a sequence running past the end of the text
  // and for a missing continuation byte: C3 A9 gives 2, C3 41 gives 0.
  const auto c = static_cast<unsigned char>(s[i]);
  const std::size_t n = c >= 0xF0 && c <= 0xF4   ? 4
                        : c >= 0xE0              ? 3
                        : c >= 0xC2 && c <= 0xDF ? 2
                                                 : 0;
  if (n == 0 || i + n > s.size()) {
    return 0;
  }
  for (std::size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) {
      return 0;
    }
  }
  return n;
}

std::string seconds(double s) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6f", s);
  return text;
}

} // namespace

// Quotes are escaped too, so one result fits both attributes and element text. A carriage return
// is not let through but shown as \x0D.
std::string xml_text(const std::string &text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else if (c == '"') {
      out += "&quot;";
    } else if (c == '\n' || c == '\t' || (c >= 0x20 && c < 0x7F)) {
      out.push_back(static_cast<char>(c));
    } else if (const std::size_t n = c >= 0x80 ? utf8_length(text, i) : 0) {
      out.append(text, i, n);
      // The loop's own increment steps over the last byte, so a two-byte sequence adds only 1
      // here.
      i += n - 1;
    } else {
      // Only this one byte is replaced; the next is examined afresh, so valid text after a bad
      // byte survives.
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out;
}

std::string junit_xml(const std::string &suite,
                      const std::vector<TestOutcome> &outcomes) {
  // The totals are needed in the opening tags, before any test case is written, hence a pass of
  // their own.
  int failures = 0;
  double wall = 0;
  for (const TestOutcome &o : outcomes) {
    failures += o.passed ? 0 : 1;
    wall += o.wall_seconds;
  }
  const std::string name = xml_text(suite);
  std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  x += "<testsuites tests=\"" + std::to_string(outcomes.size()) +
       "\" failures=\"" + std::to_string(failures) + "\" time=\"" +
       seconds(wall) + "\">\n";
  x += "  <testsuite name=\"" + name + "\" tests=\"" +
       std::to_string(outcomes.size()) + "\" failures=\"" +
       std::to_string(failures) + "\" errors=\"0\" skipped=\"0\" time=\"" +
       seconds(wall) + "\">\n";
  for (const TestOutcome &o : outcomes) {
    x += "    <testcase classname=\"" + name + "\" name=\"" + xml_text(o.name) +
         "\" time=\"" + seconds(o.wall_seconds) + "\">\n";
    if (!o.passed) {
      // The message is written twice because XML parsers turn line breaks in an attribute into
      // spaces; the element's text keeps them.
      x += "      <failure message=\"" + xml_text(o.failure) + "\" type=\"" +
           stop_reason_name(o.result.reason) + "\">" + xml_text(o.failure) +
           "</failure>\n";
    }
    // Passed tests get their output as well, with the bench time on a line before the serial text.
    x += "      <system-out>bench time " + seconds(o.bench_seconds) + " s\n" +
         xml_text(o.serial) + "</system-out>\n";
    x += "    </testcase>\n";
  }
  x += "  </testsuite>\n</testsuites>\n";
  return x;
}

} // namespace sim
