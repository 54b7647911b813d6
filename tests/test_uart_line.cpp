// The terminal's line receiver on its own: a frame's edges given whole, in
// parts, or one by one on the wire are decoded alike, edges at the very
// instant of the stop sample included.
#include <gtest/gtest.h>

#include <memory>
#include <span>
#include <tuple>
#include <vector>

#include "core/scheduler.h"
#include "models/uart_line.h"

namespace {

using Edge = sim::UartLineReceiver::Edge;
using Byte = std::tuple<std::uint8_t, sim::Time, bool>;

constexpr std::uint64_t kBitPs = 4340278; // 230400 baud
constexpr sim::Time kBit = 4340;          // ns, as the edges below are timed
constexpr sim::Time kStopSample = 41233;  // 9.5 bits after the start edge

// 0x55 at the receiver's own rate, then the start bit of 0xFF at `next`.
std::vector<Edge> two_frames(sim::Time next) {
  std::vector<Edge> e = {{0, false}};
  for (unsigned bit = 0; bit < 8; ++bit) {
    const bool high = ((0x55U >> bit) & 1U) != 0;
    if (high != e.back().high) {
      e.push_back({(bit + 1) * kBit, high});
    }
  }
  e.push_back({9 * kBit, true}); // stop bit
  e.push_back({next, false});
  e.push_back({next + kBit, true});
  return e;
}

enum class Given { Whole, InParts, OnTheWire };

std::vector<Byte> receive(const std::vector<Edge> &edges, Given how) {
  sim::Scheduler s;
  std::vector<Byte> got;
  sim::UartLineReceiver rx(s, [&](std::uint8_t b, sim::Time t, bool ok) {
    got.emplace_back(b, t, ok);
  });
  rx.reset(true);
  rx.set_bit_ps(kBitPs);
  std::size_t next = 0;
  // Each edge armed when the one before it is driven, as a transmitter
  // drives its pin.
  std::unique_ptr<sim::Timer> wire;
  wire = std::make_unique<sim::Timer>(s, [&] {
    rx.line_changed(edges[next].high, s.now());
    if (++next < edges.size()) {
      wire->arm_at(edges[next].when);
    }
  });
  switch (how) {
  case Given::Whole:
    rx.lines_will_change(edges);
    break;
  case Given::InParts:
    rx.lines_will_change(std::span(edges).first(1));
    rx.lines_will_change(std::span(edges).subspan(1));
    break;
  case Given::OnTheWire:
    wire->arm_at(edges[0].when);
    break;
  }
  s.advance_to(200 * sim::kMicrosecond);
  return got;
}

TEST(UartLine, EdgesAroundTheStopSampleAreTakenAlikeHoweverGiven) {
  struct Case {
    sim::Time next_start;
    std::vector<Byte> expected;
  };
  const Case cases[] = {
      // Before the sample: the stop bit reads low, and the line is not seen
      // idle again before the next byte's data.
      {kStopSample - 1, {{0x55, 0, false}}},
      // At the very instant: the sample comes first.
      {kStopSample, {{0x55, 0, true}, {0xFF, kStopSample, true}}},
      {kStopSample + 1, {{0x55, 0, true}, {0xFF, kStopSample + 1, true}}},
  };
  for (const Case &c : cases) {
    for (const Given how : {Given::Whole, Given::InParts, Given::OnTheWire}) {
      EXPECT_EQ(receive(two_frames(c.next_start), how), c.expected)
          << "next start bit at " << c.next_start << " ns, given "
          << static_cast<int>(how);
    }
  }
}

} // namespace
