/*
 * Turns one message from a page into a Command, or into the reason it was refused. parse_command()
 * checks the length, the JSON, repeated keys and the command's name, then rejects stray fields,
 * and only then reads values, each tested for type before it is converted. Bad input comes back as
 * an error text, not an exception. PressLimiter stands apart: it keeps the state between presses
 * that decides whether the next one passes.
 */
#include "web_protocol.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <vector>

namespace sim::web {
namespace {

using nlohmann::json;

// The ok member keeps its default of false; a command is accepted only where {true, c, {}} is
// returned.
ParsedCommand refused(std::string why) {
  ParsedCommand r;
  r.error = std::move(why);
  return r;
}

// Every field of the object must be one of `allowed`.
bool only_fields(const json &j, std::initializer_list<std::string_view> allowed,
                 std::string &unknown) {
  const auto items = j.items();
  const auto stray =
      std::find_if(items.begin(), items.end(), [&](const auto &item) {
        return std::find(allowed.begin(), allowed.end(), item.key()) ==
               allowed.end();
      });
  if (stray == items.end()) {
    return true;
  }
  unknown = (*stray).key();
  return false;
}

// Parses `text`, noting a key repeated within one object: JSON leaves its
// meaning open, and a parser that keeps the last one would act on what a
// reader of the message takes for the first.
json parse_once_each(std::string_view text, bool &repeated) {
  std::vector<std::vector<std::string>> keys; // one list per open object
  repeated = false;
  const json::parser_callback_t note = [&](int, json::parse_event_t event,
                                           json &parsed) {
    if (event == json::parse_event_t::object_start) {
      keys.emplace_back();
    } else if (event == json::parse_event_t::object_end && !keys.empty()) {
      keys.pop_back();
    } else if (event == json::parse_event_t::key && !keys.empty()) {
      std::string key = parsed.get<std::string>();
      auto &seen = keys.back();
      if (std::find(seen.begin(), seen.end(), key) != seen.end()) {
        repeated = true;
      } else {
        seen.push_back(std::move(key));
      }
    }
    // True keeps the element; the callback only watches and filters nothing out.
    return true;
  };
  // The false turns exceptions off: malformed text yields a discarded value, which parse_command()
  // tests for.
  return json::parse(text, note, false);
}

// A NaN would pass a range test written as "below the minimum or above the maximum", since both
// comparisons are false for it.
bool finite_number(const json &j) {
  return j.is_number() && std::isfinite(j.get<double>());
}

ParsedCommand parse_press(const json &j) {
  const auto b = j.find("button");
  if (b == j.end() || !b->is_string()) {
    return refused("press without a button");
  }
  Command c;
  c.kind = Command::Kind::Press;
  const std::string name = b->get<std::string>();
  if (name == "up") {
    c.button = Button::Up;
  } else if (name == "down") {
    c.button = Button::Down;
  } else if (name == "regul") {
    c.button = Button::Regul;
  } else {
    return refused("unknown button");
  }
  if (const auto id = j.find("id"); id != j.end()) {
    // The library stores 3 as unsigned, but -3 as signed and 3.0 as floating, so both of those are
    // refused.
    if (!id->is_number_unsigned()) {
      return refused("press id is not a whole number");
    }
    c.id = id->get<std::uint64_t>();
  }
  if (const auto at = j.find("sent_at"); at != j.end()) {
    if (!finite_number(*at) || at->get<double>() < 0) {
      return refused("press sent_at is not a time");
    }
    c.sent_at_ms = at->get<double>();
  }
  return {true, c, {}};
}

// The model's own checks are the bench's, at the power-up; here only the
// shape.
ParsedCommand parse_power(const json &j) {
  Command c;
  c.kind = Command::Kind::Power;
  if (const auto m = j.find("motor"); m != j.end()) {
    if (!m->is_string()) {
      return refused("power motor is not a model's text");
    }
    c.motor = m->get<std::string>();
  }
  if (const auto n = j.find("noise"); n != j.end()) {
    if (!finite_number(*n) || n->get<double>() < 0 ||
        n->get<double>() > kMaxNoise) {
      return refused("power noise must be a number of counts, 0 to 4095");
    }
    c.noise = n->get<double>();
  }
  if (const auto s = j.find("seed"); s != j.end()) {
    // Compared at 64 bits before narrowing: with a 32-bit unsigned, 4294967296 would otherwise
    // turn into seed 0.
    if (!s->is_number_unsigned() ||
        s->get<std::uint64_t>() > std::numeric_limits<unsigned>::max()) {
      return refused("power seed must be a whole number, 0 to 4294967295");
    }
    c.seed = static_cast<unsigned>(s->get<std::uint64_t>());
  }
  if (const auto f = j.find("faults"); f != j.end()) {
    // The elements are checked first because the conversion below throws on one that is not a
    // string. An empty list is valid and clears the faults, unlike a list left out.
    if (!f->is_array() || f->size() > kMaxPageFaults ||
        !std::all_of(f->begin(), f->end(),
                     [](const json &x) { return x.is_string(); })) {
      return refused("power faults must be a list of at most 8 names");
    }
    c.faults = f->get<std::vector<std::string>>();
  }
  if (const auto k = j.find("core"); k != j.end()) {
    if (!k->is_string() ||
        (k->get<std::string>() != "image" && k->get<std::string>() != "host")) {
      return refused("power core must be \"image\" or \"host\"");
    }
    c.image_core = k->get<std::string>() == "image";
  }
  return {true, c, {}};
}

} // namespace

ParsedCommand parse_command(std::string_view text) {
  // Tested before parsing, so an oversized text costs no parse. Exactly 512 bytes still passes.
  if (text.size() > kMaxMessageBytes) {
    return refused("message too long");
  }
  bool repeated = false;
  const json j = parse_once_each(text, repeated);
  if (j.is_discarded()) {
    return refused("not JSON");
  }
  if (repeated) {
    return refused("a key given twice");
  }
  if (!j.is_object()) {
    return refused("not a JSON object");
  }
  const auto cmd = j.find("cmd");
  if (cmd == j.end() || !cmd->is_string()) {
    return refused("no command");
  }
  const std::string name = cmd->get<std::string>();
  std::string unknown;
  if (name == "press") {
    if (!only_fields(j, {"cmd", "button", "id", "sent_at"}, unknown)) {
      return refused("unknown field " + unknown);
    }
    return parse_press(j);
  }
  Command c;
  if (name == "bounce") {
    if (!only_fields(j, {"cmd", "edges"}, unknown)) {
      return refused("unknown field " + unknown);
    }
    const auto e = j.find("edges");
    // 3.0 is refused, being stored as floating. An unsigned value too big for long long turns
    // negative in the conversion and fails the test against 0.
    if (e == j.end() || !e->is_number_integer() || e->get<long long>() < 0 ||
        e->get<long long>() > kMaxBounce) {
      return refused("bounce edges must be a whole number, 0 to 20");
    }
    c.kind = Command::Kind::Bounce;
    c.bounce = static_cast<int>(e->get<long long>());
    return {true, c, {}};
  }
  if (name == "speed") {
    if (!only_fields(j, {"cmd", "factor"}, unknown)) {
      return refused("unknown field " + unknown);
    }
    const auto f = j.find("factor");
    // The word is the only way to an infinite factor; as a number, anything above 256 is refused
    // below.
    if (f != j.end() && f->is_string() && f->get<std::string>() == "max") {
      c.kind = Command::Kind::Speed;
      c.factor = kUnpaced;
      return {true, c, {}};
    }
    if (f == j.end() || !finite_number(*f) || f->get<double>() < kMinFactor ||
        f->get<double>() > kMaxFactor) {
      return refused("speed factor must be a number, 1/16 to 256, or \"max\"");
    }
    c.kind = Command::Kind::Speed;
    c.factor = f->get<double>();
    return {true, c, {}};
  }
  if (name == "capture") {
    if (!only_fields(j, {"cmd", "ms", "trigger"}, unknown)) {
      return refused("unknown field " + unknown);
    }
    const auto ms = j.find("ms");
    if (ms == j.end() || !finite_number(*ms) || ms->get<double>() <= 0 ||
        ms->get<double>() > kMaxCaptureMs) {
      return refused("capture ms must be a number, above 0 and up to 200");
    }
    c.kind = Command::Kind::Capture;
    // The cast drops any fraction of a Time unit.
    c.window = static_cast<Time>(ms->get<double>() * kMillisecond);
    if (const auto t = j.find("trigger"); t != j.end()) {
      // Only type and length are judged here; whether such a signal is traced is found out when
      // the bench arms the capture.
      if (!t->is_string() || t->get<std::string>().size() > 64) {
        return refused("capture trigger is not a signal's name");
      }
      c.trigger = t->get<std::string>();
    }
    return {true, c, {}};
  }
  if (name == "power") {
    if (!only_fields(j, {"cmd", "motor", "noise", "seed", "faults", "core"},
                     unknown)) {
      return refused("unknown field " + unknown);
    }
    return parse_power(j);
  }
  // Commands that consist of their name alone; any further field is refused.
  const std::pair<std::string_view, Command::Kind> bare[] = {
      {"pause", Command::Kind::Pause},
      {"resume", Command::Kind::Resume},
      {"quit", Command::Kind::Quit}};
  for (const auto &[word, kind] : bare) {
    if (name == word) {
      if (!only_fields(j, {"cmd"}, unknown)) {
        return refused("unknown field " + unknown);
      }
      c.kind = kind;
      return {true, c, {}};
    }
  }
  return refused("unknown command");
}

// A bucket of tokens that starts full at 10, gains 10 a second and pays one per press. Ten presses
// at once pass and the eleventh is refused; 0.2 s later there are two tokens, so the next passes
// and leaves one. Calls must come in time order.
bool PressLimiter::allow(Clock::time_point now) {
  // Makes the first elapsed time 0 instead of the time since the clock's own start.
  if (!primed_) {
    primed_ = true;
    last_ = now;
  }
  const double elapsed = std::chrono::duration<double>(now - last_).count();
  last_ = now;
  tokens_ = std::min(kBurst, tokens_ + elapsed * kPerSecond);
  // Tested before this press is paid for, so only a full bucket ends a flood. Presses that trickle
  // through in between do not, which keeps one long flood from being reported again and again.
  if (tokens_ >= kBurst) {
    flooding_ = false; // a calm second: the next flood is a new one
  }
  flood_started_ = false;
  if (tokens_ >= 1.0) {
    tokens_ -= 1.0;
    return true;
  }
  // True for the first refusal of a flood only; the next call clears it, so the caller must read
  // flood_started() right after allow().
  flood_started_ = !flooding_;
  flooding_ = true;
  return false;
}

} // namespace sim::web
