/*
 * Plays button presses as timed edges on GPIO inputs. press() queues a line's whole edge sequence
 * and arms its timer for the first edge; next_edge() drives what is due and re-arms for the next,
 * until the queue is empty. Queue and timer must stay in step, so reset() clears both.
 */
#include "buttons.h"

#include "core/state_archive.h"

namespace sim {

Buttons::Buttons(Chip &chip) : chip_(chip) {
  lines_[0] = {&chip.gpioa, 0, {}, nullptr}; // BP_UP on PA0
  lines_[1] = {&chip.gpiob, 1, {}, nullptr}; // BP_Down on PB1
  lines_[2] = {&chip.gpiob, 2, {}, nullptr}; // regulation on PB2
  for (int i = 0; i < 3; ++i) {
    timers_[i] = std::make_unique<Timer>(chip.machine.scheduler(),
                                         [this, i] { next_edge(i); });
    lines_[i].timer = timers_[i].get();
  }
}

void Buttons::reset() {
  for (Line &l : lines_) {
    l.edges.clear();
    l.timer->cancel();
  }
}

void Buttons::summarize(nlohmann::json &j) const {
  j["button_presses"] = {{"up", presses(Button::Up)},
                         {"down", presses(Button::Down)},
                         {"regul", presses(Button::Regul)}};
}

void Buttons::press(Button b, int bounce) {
  Line &l = lines_[index(b)];
  ++presses_[index(b)];
  const Time now = chip_.machine.now();
  Time t = now;
  // A new press replaces what is left of the old one, including its pending release.
  l.edges.clear();
  // Still held from the previous press: let go, then press again.
  if (l.port->driven_level(l.pin)) {
    l.edges.push_back({t, false});
    t += kReleaseGap;
  }
  l.edges.push_back({t, true});
  for (int k = 0; k < bounce; ++k) {
    l.edges.push_back({t + (2 * k + 1) * kBounceStep, false});
    l.edges.push_back({t + (2 * k + 2) * kBounceStep, true});
  }
  // With bounce = 2 the pin rises at 0, falls at 150 and 450 us, rises at 300 and 600 us, and is
  // released at 30.6 ms.
  l.edges.push_back({t + kHold + 2 * bounce * kBounceStep, false});
  l.timer->arm_at(l.edges.front().when);
}

void Buttons::next_edge(int i) {
  Line &l = lines_[i];
  const Time now = chip_.machine.now();
  while (!l.edges.empty() && l.edges.front().when <= now) {
    l.port->drive_input(l.pin, l.edges.front().level);
    l.edges.pop_front();
  }
  if (!l.edges.empty()) {
    l.timer->arm_at(l.edges.front().when);
  }
}

void Buttons::archive_state(StateArchive &a) {
  for (Line &line : lines_) {
    a(line.edges);
  }
  a(presses_);
}

} // namespace sim
