// The bench's page server without a browser: what the page may send, the
// guard against floods, the streams a page reads, and the server itself
// refusing bad messages from a WebSocket client on loopback.
#include <gtest/gtest.h>

// Asio 1.74 uses std::exchange without including its header.
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "vcd_reader.h"
#include "web/bench_link.h"
#include "web/logic_probe.h"
#include "web/page_messages.h"
#include "web/web_protocol.h"
#include "web/web_server.h"

namespace {

using sim::Button;
using sim::web::Command;
using Kind = sim::web::Command::Kind;

// ------------------------------------------------------------ commands

struct Good {
  const char *text;
  Kind kind;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Good.
// A failed case then prints its JSON text instead of the raw bytes of the struct.
void PrintTo(const Good &g, std::ostream *os) {
  *os << g.text;
}

class GoodCommands : public ::testing::TestWithParam<Good> {};

TEST_P(GoodCommands, AreAccepted) {
  const auto parsed = sim::web::parse_command(GetParam().text);
  // Fatal on a refusal, so the parser's reason is printed and the kind of a command that was not
  // parsed is not compared.
  ASSERT_TRUE(parsed.ok) << parsed.error;
  EXPECT_EQ(parsed.command.kind, GetParam().kind);
}

// The rows sit on the edges of each range: 0 and 20 edges, factors 0.0625 (1/16) and 256, seed
// 4294967295, which is 2^32 - 1. Others vary the order of the keys and the spaces between them,
// which JSON leaves free. The values just past these edges are in the table of BadCommands.
INSTANTIATE_TEST_SUITE_P(
    Table, GoodCommands,
    ::testing::Values(Good{R"({"cmd":"press","button":"up"})", Kind::Press},
                      Good{R"({"button":"regul","cmd":"press","id":7,)"
                           R"("sent_at":1766390000000.5})",
                           Kind::Press},
                      Good{R"({"cmd":"bounce","edges":0})", Kind::Bounce},
                      Good{R"({"cmd":"bounce","edges":20})", Kind::Bounce},
                      Good{R"({"cmd":"pause"})", Kind::Pause},
                      Good{R"( { "cmd" : "resume" } )", Kind::Resume},
                      Good{R"({"cmd":"speed","factor":0.0625})", Kind::Speed},
                      Good{R"({"cmd":"speed","factor":256})", Kind::Speed},
                      Good{R"({"cmd":"speed","factor":"max"})", Kind::Speed},
                      Good{R"({"cmd":"power"})", Kind::Power},
                      Good{R"({"cmd":"power","motor":"dc:R=3","noise":0,)"
                           R"("seed":4294967295})",
                           Kind::Power},
                      Good{R"({"cmd":"capture","ms":20})", Kind::Capture},
                      Good{R"({"cmd":"capture","ms":0.5,"trigger":"PA2_TX"})",
                           Kind::Capture},
                      Good{R"({"cmd":"quit"})", Kind::Quit}),
    [](const ::testing::TestParamInfo<Good> &info) {
      // Test names may hold only letters and digits here, so the JSON text cannot serve and the
      // row's index does. A row put in the middle renumbers those after it.
      return "case" + std::to_string(info.index);
    });

TEST(Commands, CarryTheirValues) {
  auto p = sim::web::parse_command(
      R"({"cmd":"press","button":"down","id":42,"sent_at":12.5})");
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.command.button, Button::Down);
  EXPECT_EQ(p.command.id, 42U);
  EXPECT_DOUBLE_EQ(p.command.sent_at_ms, 12.5);
  p = sim::web::parse_command(R"({"cmd":"speed","factor":4})");
  EXPECT_DOUBLE_EQ(p.command.factor, 4.0);
  p = sim::web::parse_command(R"({"cmd":"bounce","edges":3})");
  EXPECT_EQ(p.command.bounce, 3);
  p = sim::web::parse_command(R"({"cmd":"speed","factor":"max"})");
  EXPECT_EQ(p.command.factor, sim::web::kUnpaced);
  p = sim::web::parse_command(R"({"cmd":"power"})");
  // A field left out has to read as not given, so that it can be told from one given as zero, such
  // as the "noise":0 accepted in the table above.
  EXPECT_FALSE(p.command.motor || p.command.noise || p.command.seed);
  p = sim::web::parse_command(
      R"({"cmd":"power","motor":"first-order:K=12","noise":2.5,"seed":9})");
  EXPECT_EQ(p.command.motor, "first-order:K=12");
  EXPECT_EQ(p.command.noise, 2.5);
  EXPECT_EQ(p.command.seed, 9U);
  EXPECT_FALSE(p.command.faults);
  EXPECT_FALSE(p.command.image_core);
  p = sim::web::parse_command(R"({"cmd":"power","core":"host"})");
  EXPECT_EQ(p.command.image_core, false);
  p = sim::web::parse_command(R"({"cmd":"power","core":"image"})");
  EXPECT_EQ(p.command.image_core, true);
  p = sim::web::parse_command(
      R"({"cmd":"power","faults":["spi-stall@1s+10ms","serial-stall"]})");
  // Fatal, with the reason shown, before the list is compared. Both the plain name and the form
  // with a time and a length have to come through as written, in the order given.
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_EQ(p.command.faults,
            (std::vector<std::string>{"spi-stall@1s+10ms", "serial-stall"}));
}

struct Bad {
  // A string rather than a pointer, because oversized() returns its text by value and a pointer
  // into it would dangle once the table is built.
  std::string text;
  const char *why; // part of the reason logged
};

// Cut to 60 characters, since the oversized case would otherwise fill the test's output with
// spaces.
void PrintTo(const Bad &b, std::ostream *os) {
  *os << b.text.substr(0, 60);
}

class BadCommands : public ::testing::TestWithParam<Bad> {};

TEST_P(BadCommands, AreRefusedWithAReason) {
  const auto parsed = sim::web::parse_command(GetParam().text);
  EXPECT_FALSE(parsed.ok);
  // Only a part of the reason is looked for, so its wording may change around that part. The whole
  // reason is printed when the part is missing.
  EXPECT_NE(parsed.error.find(GetParam().why), std::string::npos)
      << parsed.error;
}

// A valid command padded past the limit is still refused.
std::string oversized() {
  std::string s = R"({"cmd":"pause"})";
  // The spaces go in after the opening brace, where JSON allows them. The text stays a valid pause
  // command of 15 characters plus the limit, so its length is the one thing left to refuse.
  s.insert(1, sim::web::kMaxMessageBytes, ' ');
  return s;
}

// Many rows are one step outside a range: 21 edges, factor 257, noise 4096, seed 4294967296
// (2^32), 201 ms, nine faults. The number 1e400 does not fit a double, so the JSON parser itself
// gives up and the reason is "not JSON" rather than the range. The last rows repeat a key, once
// inside a nested object: a parser that just keeps one of the two values would let them pass this
// check.
INSTANTIATE_TEST_SUITE_P(
    Table, BadCommands,
    ::testing::Values(
        Bad{"", "not JSON"}, Bad{R"({"cmd":)", "not JSON"},
        Bad{"press up", "not JSON"}, Bad{R"(["press","up"])", "not a JSON"},
        Bad{R"("pause")", "not a JSON"}, Bad{R"({})", "no command"},
        Bad{R"({"cmd":3})", "no command"},
        Bad{R"({"cmd":"jump"})", "unknown command"},
        Bad{R"({"cmd":"press"})", "without a button"},
        Bad{R"({"cmd":"press","button":"left"})", "unknown button"},
        Bad{R"({"cmd":"press","button":1})", "without a button"},
        Bad{R"({"cmd":"press","button":"up","id":-1})", "id"},
        Bad{R"({"cmd":"press","button":"up","id":1.5})", "id"},
        Bad{R"({"cmd":"press","button":"up","sent_at":"now"})", "sent_at"},
        Bad{R"({"cmd":"press","button":"up","bounce":50})", "unknown field"},
        Bad{R"({"cmd":"pause","now":true})", "unknown field"},
        Bad{R"({"cmd":"bounce","edges":21})", "0 to 20"},
        Bad{R"({"cmd":"bounce","edges":-1})", "0 to 20"},
        Bad{R"({"cmd":"bounce","edges":2.5})", "0 to 20"},
        Bad{R"({"cmd":"speed"})", "1/16 to 256"},
        Bad{R"({"cmd":"speed","factor":0.05})", "1/16 to 256"},
        Bad{R"({"cmd":"speed","factor":1e400})", "not JSON"},
        Bad{R"({"cmd":"speed","factor":257})", "1/16 to 256"},
        Bad{R"({"cmd":"speed","factor":"16"})", "1/16 to 256"},
        Bad{R"({"cmd":"speed","factor":"MAX"})", "1/16 to 256"},
        Bad{R"({"cmd":"power","motor":3})", "motor"},
        Bad{R"({"cmd":"power","noise":-1})", "0 to 4095"},
        Bad{R"({"cmd":"power","noise":4096})", "0 to 4095"},
        Bad{R"({"cmd":"power","noise":"2"})", "0 to 4095"},
        Bad{R"({"cmd":"power","seed":-1})", "seed"},
        Bad{R"({"cmd":"power","seed":4294967296})", "seed"},
        Bad{R"({"cmd":"power","seed":1.5})", "seed"},
        Bad{R"({"cmd":"power","core":"arm"})", "\"image\" or \"host\""},
        Bad{R"({"cmd":"power","core":true})", "\"image\" or \"host\""},
        Bad{R"({"cmd":"power","cores":"image"})", "unknown field"},
        Bad{R"({"cmd":"power","faults":"spi-stall"})", "faults"},
        Bad{R"({"cmd":"power","faults":[1]})", "faults"},
        Bad{R"({"cmd":"power","faults":["a","a","a","a","a","a","a","a","a"]})",
            "at most 8"},
        Bad{R"({"cmd":"capture"})", "up to 200"},
        Bad{R"({"cmd":"capture","ms":0})", "up to 200"},
        Bad{R"({"cmd":"capture","ms":201})", "up to 200"},
        Bad{R"({"cmd":"capture","ms":5,"trigger":7})", "trigger"},
        Bad{oversized(), "too long"},
        Bad{R"({"cmd":"pause","cmd":"quit"})", "a key given twice"},
        Bad{R"({"cmd":"press","button":"up","button":"down"})",
            "a key given twice"},
        Bad{R"({"cmd":"speed","factor":{"a":1,"a":2}})", "a key given twice"}),
    [](const ::testing::TestParamInfo<Bad> &info) {
      return "case" + std::to_string(info.index);
    });

// ------------------------------------------------------------ logic probe

using sim::kMicrosecond;
using sim::web::LogicCapture;
using sim::web::LogicProbe;

// A signal's id is its index here, so pins.A is 0 and pins.B is 1. The third has no name: it still
// takes a place in the opening values but is left out of the VCD.
const std::vector<std::string> kProbeNames = {"pins.A", "pins.B", ""};

// A from 1, B from 0; A falls at 10 us and rises at 30 us, B rises at
// 20 us.
void feed(LogicProbe &probe) {
  // One opening value for each signal, in the order of the ids. The records after it give the id,
  // the new value and the time, and come in order of time.
  probe.restart({1, 0, 0});
  probe.record(0, 0, 10 * kMicrosecond);
  probe.record(1, 1, 20 * kMicrosecond);
  probe.record(0, 1, 30 * kMicrosecond);
}

TEST(LogicProbe, TheLastWindowOpensWithTheValuesItStartsFrom) {
  LogicProbe probe;
  feed(probe);
  // With -1 for the trigger the window is the last 15 us before the time given: it ends at 35 us
  // and starts at 35 - 15 = 20 us, which is just when B rises.
  probe.arm(15 * kMicrosecond, -1, 35 * kMicrosecond);
  const auto c = probe.take(35 * kMicrosecond, kProbeNames);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->from, 20 * kMicrosecond);
  EXPECT_EQ(c->to, 35 * kMicrosecond);
  // A fell before the window, B rises on its first instant.
  EXPECT_EQ(c->initial, (std::vector<std::uint64_t>{0, 0, 0}));
  // B's rise at 20 us counts as a change inside the window and not as part of the opening values;
  // A's rise at 30 us is the second. Fatal, because the two are indexed next.
  ASSERT_EQ(c->changes.size(), 2U);
  EXPECT_EQ(c->changes[0].id, 1U);
  EXPECT_EQ(c->changes[1].when, 30 * kMicrosecond);
  // Taken once.
  EXPECT_FALSE(probe.take(40 * kMicrosecond, kProbeNames));
}

TEST(LogicProbe, ATriggeredWindowWaitsForItsEdgeAndTheTraceToPassItsEnd) {
  LogicProbe probe;
  probe.restart({1, 0, 0});
  // A window of 100 us that waits for a change of signal 1, which is B.
  probe.arm(100 * kMicrosecond, 1, 0);
  // A change of another signal must not set the window off, however late it is then asked for. It
  // does count later, as the value A has when the window opens.
  probe.record(0, 0, 50 * kMicrosecond);
  EXPECT_TRUE(probe.waiting());
  EXPECT_FALSE(probe.take(500 * kMicrosecond, kProbeNames));
  probe.record(1, 1, 200 * kMicrosecond); // the trigger: from 190 us
  EXPECT_FALSE(probe.waiting());
  probe.record(0, 1, 250 * kMicrosecond);
  // Recorded before the capture is taken, so it is already in the probe when the window is cut
  // out. It must still be left out, as 400 us is past the end at 290 us.
  probe.record(0, 0, 400 * kMicrosecond); // after the window
  // The window runs from 190 to 190 + 100 = 290 us. At 280 us more changes could still fall inside
  // it, so nothing is given, and the asking must not use the capture up.
  EXPECT_FALSE(probe.take(280 * kMicrosecond, kProbeNames)) << "not yet";
  const auto c = probe.take(300 * kMicrosecond, kProbeNames);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->from, 190 * kMicrosecond);
  EXPECT_EQ(c->to, 290 * kMicrosecond);
  // A opened at 1 and fell at 50 us, long before 190 us, so the window opens with 0 and not with
  // the value given to restart().
  EXPECT_EQ(c->initial[0], 0U);
  ASSERT_EQ(c->changes.size(), 2U);
  EXPECT_EQ(c->changes[0].when, 200 * kMicrosecond);
  EXPECT_EQ(c->changes[1].when, 250 * kMicrosecond);
}

// Past the ring's size the oldest changes go: the window starts after them
// and its opening values are still right.
TEST(LogicProbe, AWindowLongerThanTheRingStartsAtItsOldestChange) {
  LogicProbe probe;
  probe.restart({0, 0, 0});
  // Ten changes more than the ring holds, so those with k from 0 to 9 are pushed out and k = 10 is
  // the oldest one left.
  const std::size_t n = LogicProbe::kRing + 10;
  for (std::size_t k = 0; k < n; ++k) {
    probe.record(0, k % 2, static_cast<sim::Time>(k) * 100);
  }
  // This test needs the longest window to reach back beyond what the ring spans, so that the ring
  // and not the window's length sets the start.
  probe.arm(LogicProbe::kMaxWindow, -1, static_cast<sim::Time>(n) * 100);
  const auto c = probe.take(static_cast<sim::Time>(n) * 100, kProbeNames);
  ASSERT_TRUE(c);
  // The oldest change kept, k = 10, is at 10 * 100 = 1000 ns. A start any earlier would claim
  // knowledge of changes that are gone.
  EXPECT_EQ(c->from, 10 * 100);
  EXPECT_EQ(c->changes.size(), LogicProbe::kRing);
  // The change at 900 ns (the tenth's value, 1) was the last one dropped.
  EXPECT_EQ(c->initial[0], 1U);
}

TEST(LogicProbe, TheCaptureAsVcdReadsBackAsCaptured) {
  LogicProbe probe;
  feed(probe);
  // The window is 35 - 25 = 10 us to 35 us, so A falls on its very first instant. It therefore
  // opens with A at 1 and has the fall as a change.
  probe.arm(25 * kMicrosecond, -1, 35 * kMicrosecond);
  const auto c = probe.take(35 * kMicrosecond, kProbeNames);
  ASSERT_TRUE(c);
  const std::string path =
      std::string(VELTRANO_BINARY_DIR) + "/logic_probe_test.vcd";
  // The stream is a temporary, destroyed at the end of this statement, so the file is written out
  // and closed before it is read back.
  std::ofstream(path) << sim::web::capture_vcd(*c);
  const testing_vcd::Trace t = testing_vcd::read_vcd(path);
  // Two and not three signals. The size is checked first because at() below throws on a name that
  // is not there.
  ASSERT_EQ(t.size(), 2U) << "the unnamed signal is left out";
  using testing_vcd::Change;
  // Times count from the window's start, in ns. A has its opening value and its fall both at 0, in
  // that order, and rises at 30 - 10 = 20 us, which is 20000. B rises at 20 - 10 = 10 us.
  EXPECT_EQ(t.at("pins.A"),
            (std::vector<Change>{{0, "1"}, {0, "0"}, {20000, "1"}}));
  EXPECT_EQ(t.at("pins.B"), (std::vector<Change>{{0, "0"}, {10000, "1"}}));
}

// ------------------------------------------------------------ the flood guard

TEST(PressLimiter, LetsABurstThroughThenTheSteadyRateAndSaysOncePerFlood) {
  using Clock = sim::web::PressLimiter::Clock;
  sim::web::PressLimiter limiter;
  // The limiter is told the time by its caller, so the tests make up their own instants from this
  // one and need no sleeping.
  const Clock::time_point t0{};
  auto at = [&](double s) {
    // The cast is needed because seconds held in a double do not convert by themselves to the
    // clock's own duration.
    return t0 + std::chrono::duration_cast<Clock::duration>(
                    std::chrono::duration<double>(s));
  };
  // A flood: 100 presses within a second.
  int allowed = 0;
  int floods = 0;
  for (int i = 0; i < 100; ++i) {
    // The presses are 10 ms apart, from 1.00 to 1.99 s. Whether a flood has begun is asked only
    // after a refusal, and the answer may be yes just once however many refusals follow.
    if (limiter.allow(at(1.0 + i * 0.01))) {
      ++allowed;
    } else if (limiter.flood_started()) {
      ++floods;
    }
  }
  // The burst, then about one press every 100 ms of the second.
  EXPECT_GE(allowed, 10 + 8);
  EXPECT_LE(allowed, 10 + 10);
  EXPECT_EQ(floods, 1);
  // A calm second later, a new flood is a new one.
  EXPECT_TRUE(limiter.allow(at(3.5)));
  int again = 0;
  // Time stands still at 3.5 s, so nothing comes back between these tries. One press of the burst
  // has just been spent, about nine more pass and the rest are refused, all as one flood.
  for (int i = 0; i < 30; ++i) {
    if (!limiter.allow(at(3.5)) && limiter.flood_started()) {
      ++again;
    }
  }
  EXPECT_EQ(again, 1);
}

TEST(PressLimiter, TheBurstAndTheRefillAreExact) {
  using Clock = sim::web::PressLimiter::Clock;
  sim::web::PressLimiter limiter;
  const Clock::time_point t0{};
  int allowed = 0;
  for (int i = 0; i < 15; ++i) {
    // All 15 tries are at the same instant, so just the burst can pass and no refill blurs the
    // count.
    allowed += limiter.allow(t0) ? 1 : 0;
  }
  EXPECT_EQ(allowed, 10);
  // A tenth of a second brings back one press, and only one.
  const auto later = t0 + std::chrono::milliseconds(100);
  EXPECT_TRUE(limiter.allow(later));
  EXPECT_FALSE(limiter.allow(later));
}

TEST(PressLimiter, APersonPressingFastIsNeverRefused) {
  using Clock = sim::web::PressLimiter::Clock;
  sim::web::PressLimiter limiter;
  for (int i = 0; i < 200; ++i) {
    // A press every 120 ms is slower than the refill of one per 100 ms, so each gap gives back
    // more than a press spends. With 200 of them, a refill slower than this pace would have time
    // to show.
    EXPECT_TRUE(limiter.allow(Clock::time_point{} +
                              i * std::chrono::milliseconds(120)));
  }
}

// ------------------------------------------------------------ the streams

sim::web::BenchStatus status_at(double t) {
  sim::web::BenchStatus s;
  s.time_s = t;
  return s;
}

// Opened as binary and read through stream buffer iterators, so no byte is translated and no white
// space skipped. A file that cannot be opened gives an empty string, and the comparison with it
// then fails.
std::string file_text(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(BenchLink, APageReadsEachByteOnceAndALatePageGetsTheRecentHistory) {
  sim::web::BenchLink link;
  // Taken before anything is published and not read until the loop is over, so this page falls as
  // far behind as a page can.
  sim::web::Cursor early = link.new_cursor();
  std::vector<sim::web::Sample> samples;
  std::string serial;
  std::string all;
  for (int i = 0; i < 4000; ++i) {
    serial = std::string(100, static_cast<char>('a' + i % 26));
    // Copied before publish(), which takes the text away and leaves the string empty. The whole
    // comes to 4000 * 100 = 400000 bytes.
    all += serial;
    samples.push_back({i * 0.01, 1.0f * static_cast<float>(i), 0.5f});
    link.publish(status_at(i * 0.01), nullptr, samples, serial);
    // The link must leave both containers empty. The samples are filled again on each turn without
    // being cleared here, so any left over would be published twice.
    EXPECT_TRUE(samples.empty());
    EXPECT_TRUE(serial.empty());
  }
  // The whole capture, past what pages are kept, is in the log's file.
  EXPECT_EQ(file_text(link.serial_log_path()), all);
  EXPECT_EQ(link.serial_total(), all.size());

  // The early page fell behind the window: told how much it missed.
  sim::web::Update u = link.read(early, 1 << 30);
  EXPECT_EQ(u.serial_skipped, all.size() - sim::web::BenchLink::kSerialWindow);
  EXPECT_EQ(u.serial,
            all.substr(all.size() - sim::web::BenchLink::kSerialWindow));
  ASSERT_TRUE(u.status.has_value());
  // Of the 4000 statuses only the last is delivered, the one at 3999 * 0.01 s. Samples are
  // different: every one of them is still due to this page.
  EXPECT_DOUBLE_EQ(u.status->time_s, 39.99);
  EXPECT_EQ(u.samples.size(), 4000U);
  // Nothing new: nothing to send.
  EXPECT_TRUE(link.read(early, 1 << 30).empty());

  // A new page starts with the recent history only.
  sim::web::Cursor late = link.new_cursor();
  // This page missed nothing it was owed, so it gets the shorter history and not the full window
  // that the early page got.
  u = link.read(late, 1 << 30);
  EXPECT_EQ(u.serial,
            all.substr(all.size() - sim::web::BenchLink::kSerialHistory));
  EXPECT_EQ(u.samples.size(), sim::web::BenchLink::kSampleHistory);
  EXPECT_FLOAT_EQ(u.samples.back().speed_counts, 3999.0f);

  // A frame carries at most what it may; the rest comes next time.
  serial = "0123456789";
  link.publish(status_at(40), nullptr, samples, serial);
  // The limit of 4 splits the ten bytes, and the cursor has to stop after "0123" so that the next
  // read goes on at "4".
  u = link.read(late, 4);
  EXPECT_EQ(u.serial, "0123");
  u = link.read(late, 100);
  EXPECT_EQ(u.serial, "456789");
  // One status was published, and the first of the two reads has already taken it. The second
  // carries the rest of the serial text alone.
  EXPECT_FALSE(u.status.has_value());
}

// An hour of regulation sends some 40 MB: the link holds the pages' window
// only, as much after 48 MB as after 6, and the log goes to its file.
TEST(BenchLink, TheSerialHeldInMemoryDoesNotGrowWithTheStream) {
  sim::web::BenchLink link;
  std::vector<sim::web::Sample> none;
  const std::string chunk(64 * 1024, 'x');
  std::size_t held_early = 0;
  for (int i = 1; i <= 768; ++i) {
    // A fresh copy on each turn, as publish() empties the string it is given.
    std::string serial = chunk;
    link.publish(status_at(i), nullptr, none, serial);
    // By now 96 * 64 KiB = 6 MiB have gone through. The full run of 768 chunks makes 48 MiB.
    if (i == 96) {
      held_early = link.serial_held();
    }
  }
  EXPECT_LE(held_early, 2 * sim::web::BenchLink::kSerialWindow);
  // Equal and not merely bounded: eight times the data must leave the same amount in memory. What
  // left memory is accounted for by the total and by the size of the file.
  EXPECT_EQ(link.serial_held(), held_early);
  EXPECT_EQ(link.serial_total(), 768U * chunk.size());
  EXPECT_EQ(std::filesystem::file_size(link.serial_log_path()),
            768U * chunk.size());
}

TEST(BenchLink, ThePanelIsSentOnlyWhenItChanged) {
  sim::web::BenchLink link;
  sim::web::Cursor c = link.new_cursor();
  std::vector<sim::web::Sample> none;
  std::string nothing;
  sim::web::PanelPicture p;
  p.lines = {"Veltrano v.0.5", "", "", ""};
  link.publish(status_at(0), &p, none, nothing);
  auto u = link.read(c, 100);
  ASSERT_TRUE(u.panel.has_value());
  EXPECT_EQ(u.panel->lines[0], "Veltrano v.0.5");
  // A null panel means no new picture. The page keeps the one it has, while the status still goes
  // out.
  link.publish(status_at(1), nullptr, none, nothing);
  u = link.read(c, 100);
  EXPECT_FALSE(u.panel.has_value());
  EXPECT_TRUE(u.status.has_value());
}

TEST(BenchLink, TheCommandQueueIsBounded) {
  sim::web::BenchLink link;
  Command c;
  c.kind = Kind::Press;
  for (std::size_t i = 0; i < sim::web::BenchLink::kQueueLimit; ++i) {
    EXPECT_TRUE(link.push_command(c));
  }
  // A full queue turns the command down and tells the caller, rather than growing or dropping an
  // older one: the count taken below is still the limit.
  EXPECT_FALSE(link.push_command(c));
  std::vector<Command> got;
  link.take_commands(got);
  EXPECT_EQ(got.size(), sim::web::BenchLink::kQueueLimit);
  // Taking the commands empties the queue, so there is room again at once.
  EXPECT_TRUE(link.push_command(c));
}

TEST(PageMessages, SerialBytesSurviveTheJsonString) {
  sim::web::Update u;
  // An int, because a counter of one byte would wrap at 255 and the loop would not end.
  for (int b = 0; b < 256; ++b) {
    u.serial.push_back(static_cast<char>(b));
  }
  // The parser throws on text that is not valid UTF-8, so bytes from 0x80 up cannot have been put
  // into the string as they are.
  const auto j = nlohmann::json::parse(sim::web::encode_update(u));
  // As the page reads it: one character per byte, of the byte's value.
  const std::string utf8 = j.at("serial").get<std::string>();
  std::vector<unsigned> values;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80) {
      values.push_back(c);
    } else {
      // Checked before the index moves on, so a string ending in the middle of a character fails
      // the test instead of being read past its end.
      ASSERT_LT(i + 1, utf8.size());
      // Values from 0x80 to 0xFF take two bytes in UTF-8: five bits in the first, six in the
      // second. For example 0xE9 is sent as C3 A9, and (0x03 << 6) | 0x29 gives 0xE9 back.
      values.push_back(((c & 0x1FU) << 6) |
                       (static_cast<unsigned char>(utf8[++i]) & 0x3FU));
    }
  }
  ASSERT_EQ(values.size(), 256U);
  for (unsigned b = 0; b < 256; ++b) {
    EXPECT_EQ(values[b], b);
  }
}

TEST(PageMessages, Base64OfThePanel) {
  const std::uint8_t bytes[] = {'M', 'a', 'n', 'y', 0xFF};
  // The lengths cover each way a group of three can end: one byte left over gives two signs of
  // padding, two give one, three give none. The last case adds a second group, with a byte above
  // 0x7F that a signed char would spoil.
  EXPECT_EQ(sim::web::base64(bytes, 1), "TQ==");
  EXPECT_EQ(sim::web::base64(bytes, 2), "TWE=");
  EXPECT_EQ(sim::web::base64(bytes, 3), "TWFu");
  EXPECT_EQ(sim::web::base64(bytes, 5), "TWFuef8=");
}

// ------------------------------------------------------------ the server

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

// A server on a free loopback port, its log lines kept.
class ServerFixture : public ::testing::Test {
protected:
  void SetUp() override {
    server_ = std::make_unique<sim::web::WebServer>(
        link_, [this](const std::string &line) {
          // The server calls this on its own thread while the test reads the lines, so both sides
          // go through the mutex.
          const std::lock_guard lock(log_mutex_);
          log_.push_back(line);
        });
    std::string error;
    sim::web::ServerOptions options;
    // Port 0 lets the system choose a free one, so tests running side by side do not collide. The
    // tests ask the server for the port it got.
    options.port = 0;
    // When this fails GoogleTest skips the test's body but still runs TearDown(), so stop() is
    // also called on a server that did not start.
    ASSERT_TRUE(server_->start(options, error)) << error;
  }
  void TearDown() override {
    // Stopped here, while log_ and its mutex still exist. Members are destroyed in reverse order,
    // so those two go before server_, whose log function uses them.
    server_->stop();
  }

  std::vector<std::string> log() {
    const std::lock_guard lock(log_mutex_);
    // A copy made under the lock, so callers can walk through the lines while the server adds
    // more.
    return log_;
  }
  // The server logs on its own thread: a line may come a moment after the
  // page saw its effect.
  int log_count(const std::string &part) {
    // Waits for up to 100 * 10 ms = 1 s and goes on as soon as one line matches.
    for (int i = 0; i < 100 && count_now(part) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return count_now(part);
  }
  int count_now(const std::string &part) {
    int n = 0;
    for (const auto &line : log()) {
      n += line.find(part) != std::string::npos ? 1 : 0;
    }
    return n;
  }

  // A page's WebSocket; its first frame read.
  std::unique_ptr<websocket::stream<tcp::socket>>
  open_page(const std::string &origin = {}) {
    auto ws = std::make_unique<websocket::stream<tcp::socket>>(ioc_);
    ws->next_layer().connect(
        {net::ip::make_address("127.0.0.1"), server_->port()});
    // Set before the handshake, because the decorator runs on the upgrade request as that is being
    // built. Without an origin the header is left out altogether, as a client that is not a
    // browser would do.
    ws->set_option(websocket::stream_base::decorator(
        [origin](websocket::request_type &req) {
          if (!origin.empty()) {
            req.set(http::field::origin, origin);
          }
        }));
    // Throws if the server refuses the upgrade, which the test of other sites' pages relies on.
    ws->handshake("127.0.0.1:" + std::to_string(server_->port()), "/ws");
    return ws;
  }

  void publish(double t) {
    // Named variables, because publish() empties what it is given and so cannot take temporaries.
    std::vector<sim::web::Sample> none;
    std::string nothing;
    link_.publish(status_at(t), nullptr, none, nothing);
  }

  // Reads frames until one carries a status at `t`.
  static void read_until_time(websocket::stream<tcp::socket> &ws, double t) {
    // A page may first get frames of an earlier state, so some are passed over. The limit ends the
    // search when frames keep coming without this time.
    for (int i = 0; i < 50; ++i) {
      // A new buffer for each frame, since read() appends to what is there and two JSON texts in a
      // row would not parse.
      beast::flat_buffer buffer;
      ws.read(buffer);
      const auto j =
          nlohmann::json::parse(beast::buffers_to_string(buffer.data()));
      // An exact comparison of doubles, so callers pick times such as 1.5 and 2.0 that survive the
      // trip through text unchanged.
      if (j.contains("status") && j["status"]["t"] == t) {
        return;
      }
    }
    FAIL() << "no frame at t = " << t;
  }

  std::vector<Command> wait_commands(std::size_t n) {
    std::vector<Command> all;
    std::vector<Command> got;
    for (int i = 0; i < 200 && all.size() < n; ++i) {
      link_.wait_for_command(std::chrono::milliseconds(10));
      // The same vector is used on every turn, so take_commands() has to replace its contents.
      // Commands left in it would be added to the total twice.
      link_.take_commands(got);
      all.insert(all.end(), got.begin(), got.end());
    }
    // And any that come after.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Without this second take, a command let through beyond those expected would go unseen by the
    // callers' checks of the size.
    link_.take_commands(got);
    all.insert(all.end(), got.begin(), got.end());
    return all;
  }

  net::io_context ioc_;
  // Declared before server_, which is given a reference to it, and so destroyed after it.
  sim::web::BenchLink link_;
  std::unique_ptr<sim::web::WebServer> server_;
  std::mutex log_mutex_;
  std::vector<std::string> log_;
};

TEST_F(ServerFixture, BadMessagesAreIgnoredWithOneLineEachAndThePageStays) {
  auto ws = open_page();
  ws->text(true);
  ws->write(net::buffer(std::string(R"({"cmd":)")));
  ws->write(net::buffer(std::string(R"({"cmd":"jump"})")));
  // Marks the messages that follow as binary, until text(true) sets it back for the press.
  ws->binary(true);
  ws->write(net::buffer(std::string("\x01\x02")));
  ws->text(true);
  ws->write(
      net::buffer(std::string(R"({"cmd":"press","button":"up","id":5})")));
  // Messages on one connection arrive in order, so once the press is here the three bad ones
  // before it have been dealt with, and none of them became a command.
  const auto commands = wait_commands(1);
  ASSERT_EQ(commands.size(), 1U);
  EXPECT_EQ(commands[0].kind, Kind::Press);
  EXPECT_EQ(commands[0].id, 5U);
  EXPECT_EQ(log_count("not JSON: message ignored"), 1);
  EXPECT_EQ(log_count("unknown command: message ignored"), 1);
  EXPECT_EQ(log_count("binary message ignored"), 1);
  publish(1.5);
  // A frame arriving now shows that the connection outlived the bad messages.
  read_until_time(*ws, 1.5);
}

TEST_F(ServerFixture, AnOversizedMessageClosesThatPageOnly) {
  auto bad = open_page();
  auto good = open_page();
  bad->write(net::buffer(std::string(4096, 'x')));
  beast::flat_buffer buffer;
  beast::error_code ec;
  // Frames sent before the close may still be waiting, so reading goes on until it ends in an
  // error. The buffer is emptied each time, as only the ending matters.
  for (int i = 0; i < 100 && !ec; ++i) {
    bad->read(buffer, ec);
    buffer.clear();
  }
  // The close frame says why; the end of the TCP may race the client's
  // own reply to it, which is no concern of the server's.
  EXPECT_TRUE(ec) << "the page was not closed";
  EXPECT_EQ(bad->reason().code, websocket::close_code::too_big) << ec.message();
  EXPECT_EQ(log_count("message over 512 bytes: connection closed"), 1);
  // The other page goes on.
  publish(2.0);
  read_until_time(*good, 2.0);
}

TEST_F(ServerFixture, AFloodOfPressesIsCutToTheRateWithOneLine) {
  auto ws = open_page();
  const std::string press = R"({"cmd":"press","button":"down"})";
  for (int i = 0; i < 200; ++i) {
    ws->write(net::buffer(press));
  }
  ws->write(net::buffer(std::string(R"({"cmd":"quit"})")));
  // The burst went through, and the quit sent during the flood was cut too.
  const auto commands = wait_commands(sim::web::PressLimiter::kBurst);
  EXPECT_GE(commands.size(), 10U);
  // The upper bound leaves room for the presses that come back, one per 100 ms, while the server
  // works through the 200 messages.
  EXPECT_LT(commands.size(), 20U);
  EXPECT_EQ(log_count("more than 10 commands a second"), 1);
}

TEST_F(ServerFixture, TooManyBadMessagesCloseTheConnection) {
  auto ws = open_page();
  // Exactly as many as it takes to be closed. A further write could meet a connection already
  // closed and throw here.
  for (int i = 0; i < sim::web::WebServer::kMaxRefused; ++i) {
    ws->write(net::buffer(std::string("nonsense")));
  }
  beast::flat_buffer buffer;
  beast::error_code ec;
  for (int i = 0; i < 100 && !ec; ++i) {
    ws->read(buffer, ec);
    buffer.clear();
  }
  // The closing handshake has to complete, which is stricter than the oversized case, where any
  // error is taken and just the reason is compared.
  EXPECT_EQ(ec, websocket::error::closed);
  EXPECT_EQ(ws->reason().code, websocket::close_code::policy_error);
  EXPECT_EQ(log_count("too many bad messages: connection closed"), 1);
}

TEST_F(ServerFixture, AnotherSitesPageMayNotOpenTheSocket) {
  // The server's own page sends its own address as the origin and must still get in, so the
  // refusal below is due to the origin and not to the header being there.
  EXPECT_NO_THROW(
      open_page("http://127.0.0.1:" + std::to_string(server_->port())));
  EXPECT_THROW(open_page("http://evil.example"), beast::system_error);
  EXPECT_EQ(log_count("another site's page refused"), 1);
}

// An HTTP GET; returns the status and the body.
std::pair<unsigned, std::string>
get(std::uint16_t port, const std::string &target, const std::string &host) {
  net::io_context ioc;
  tcp::socket socket(ioc);
  socket.connect({net::ip::make_address("127.0.0.1"), port});
  http::request<http::empty_body> req{http::verb::get, target, 11};
  // The Host header is the caller's choice, while the connection goes to loopback whatever it
  // says. That lets a test pose as a page that reached this machine under another name.
  req.set(http::field::host, host);
  http::write(socket, req);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(socket, buffer, res);
  return {res.result_int(), res.body()};
}

// What the server answers to a request written byte for byte: its status
// line.
std::string raw_request(std::uint16_t port, const std::string &request) {
  net::io_context ioc;
  tcp::socket socket(ioc);
  socket.connect({net::ip::make_address("127.0.0.1"), port});
  // Written as plain bytes because set() on a request replaces a header of the same name, so it
  // could not produce two Host lines.
  net::write(socket, net::buffer(request));
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  beast::error_code ec;
  http::read(socket, buffer, res, ec);
  // The status number and the body joined by a space, as in "400 Bad request" with its line end. A
  // failed read comes back as text too, so it shows up in the comparison instead of as an
  // exception.
  return ec ? "error: " + ec.message()
            : std::to_string(res.result_int()) + " " + res.body();
}

TEST_F(ServerFixture, ARequestWithTwoHostHeadersIsRefused) {
  const std::string here = "127.0.0.1:" + std::to_string(server_->port());
  // The right host first, the right host last, and the right host twice: it is the repetition that
  // is refused, whatever the values are.
  for (const std::string &hosts :
       {"Host: " + here + "\r\nHost: evil.example\r\n",
        "Host: evil.example\r\nHost: " + here + "\r\n",
        "Host: " + here + "\r\nHost: " + here + "\r\n"}) {
    for (const std::string target : {"/", "/serial.log"}) {
      EXPECT_EQ(raw_request(server_->port(),
                            "GET " + target + " HTTP/1.1\r\n" + hosts + "\r\n"),
                "400 Bad request\n")
          << hosts;
    }
  }
  // The WebSocket's upgrade too.
  EXPECT_EQ(raw_request(server_->port(),
                        "GET /ws HTTP/1.1\r\nHost: " + here +
                            "\r\nHost: " + here +
                            "\r\nUpgrade: websocket\r\nConnection: "
                            "Upgrade\r\nSec-WebSocket-Key: "
                            "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-"
                            "Version: 13\r\n\r\n"),
            "400 Bad request\n");
  // Three pairs of headers times two targets, plus the upgrade, make 7 requests, each with its own
  // line.
  EXPECT_EQ(log_count("more than one Host header refused"), 7);
  // One Host header is served as before.
  EXPECT_EQ(raw_request(server_->port(),
                        "GET / HTTP/1.1\r\nHost: " + here + "\r\n\r\n")
                .substr(0, 3),
            "200");
}

TEST_F(ServerFixture, ServesThePageAndTheLogToThisMachineOnly) {
  const std::string host = "127.0.0.1:" + std::to_string(server_->port());
  auto [status, body] = get(server_->port(), "/", host);
  EXPECT_EQ(status, 200U);
  EXPECT_NE(body.find("aria-live"), std::string::npos);
  EXPECT_EQ(get(server_->port(), "/uPlot.iife.min.js", host).first, 200U);
  EXPECT_EQ(get(server_->port(), "/nothing", host).first, 404U);
  std::vector<sim::web::Sample> none;
  std::string serial("\t\t *\tVeltrano v.0.5\n\r\xe9", 19);
  // Kept before publish() empties the original. It grows below with each chunk, to stay equal to
  // the whole log.
  std::string sent = serial;
  link_.publish(status_at(0), nullptr, none, serial);
  EXPECT_EQ(get(server_->port(), "/serial.log", host).second, sent);
  // The whole log, past the pages' window, as it stands when asked.
  for (int i = 0; i < 5; ++i) {
    // Five halves make two and a half windows, so the first bytes are long out of the pages'
    // window and can come only from the log's file. A letter for each chunk makes a missing or
    // misplaced one show.
    serial = std::string(sim::web::BenchLink::kSerialWindow / 2,
                         static_cast<char>('a' + i));
    sent += serial;
    link_.publish(status_at(1 + i), nullptr, none, serial);
  }
  EXPECT_EQ(get(server_->port(), "/serial.log", host).second, sent);
  // A name that points here from elsewhere (DNS rebinding) is refused.
  EXPECT_EQ(get(server_->port(), "/serial.log", "evil.example:80").first, 403U);
  // The name localhost is accepted as well, even with a port that need not be the server's own.
  EXPECT_EQ(get(server_->port(), "/", "localhost:1234").first, 200U);
}

} // namespace
