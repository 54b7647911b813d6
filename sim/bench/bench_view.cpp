/*
 * Wires the OLED, LED and terminal callbacks to the view at construction, then has frame() compare
 * the state and motor with the copies kept from the previous frame.
 */
#include "bench_view.h"

#include "bench.h"
#include "oled_view.h"

namespace sim {

BenchViewFeed::BenchViewFeed(Bench &bench, BenchView &view)
    : bench_(bench), view_(view) {
  bench.oled.on_update(
      [this] { view_.screen_changed(bench_.oled, bench_.panel_text.lines()); });
  bench.leds.expander.on_lit(
      [this](std::uint8_t p, Time) { view_.leds_changed(p); });
  bench.terminal.on_byte([this](std::uint8_t b) { view_.serial_received(b); });
}

void BenchViewFeed::frame() {
  const int state = bench_.state();
  const MotorReading motor{bench_.motor.drive().duty(),
                           bench_.motor.direction(),
                           bench_.motor.speed_counts()};
  // Updates made before the feed was connected reached no callback, so the first frame sends
  // screen, LEDs, state and motor unconditionally.
  if (first_) {
    view_.screen_changed(bench_.oled, bench_.panel_text.lines());
    view_.leds_changed(bench_.leds.pattern());
  }
  if (first_ || state != state_) {
    view_.state_changed(state);
  }
  if (first_ || !(motor == motor_)) {
    view_.motor_changed(motor);
  }
  first_ = false;
  state_ = state;
  motor_ = motor;
  view_.time_passed(bench_.now());
}

} // namespace sim
