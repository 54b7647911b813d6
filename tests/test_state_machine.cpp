// The operating states against a table model of the state machine: random
// presses (with bounces, some landing between a tick and its DMA handler),
// checked after every handler the firmware runs.
#include <optional>
#include <random>
#include <sstream>

#include "bench_fixture.h"
#include "stm32f3xx_it.h"
#include "tim.h"

namespace {

using namespace testing_bench;

constexpr int kExti0 = 16 + 6, kExti1 = 16 + 7, kExti2 = 16 + 8;
constexpr int kDma1 = 16 + 11, kTim2 = 16 + 28;

// What the state table says. Values the harmonic test and the regulator
// compute are not modelled: they become unknown until a press resets them.
struct Model {
  int etat = 0;
  bool pwm = false, tick = false;
  int direction = 0;
  // An empty optional means unknown: compare() skips it, and it equals neither true nor false, so
  // an unknown conversion_pending passes the checks in both on_tick() and on_dma().
  std::optional<int> compteur = 0, cf = 0;
  std::optional<std::uint32_t> count_it = 0, duty = 0;
  std::optional<bool> conversion_pending = false;

  // The first press arms state 1, a second one starts the step test in state 2. Arming leaves tick
  // alone, so a tick running in state 2, 5 or 7 goes on in state 1, where on_tick() changes
  // nothing.
  void press_up() {
    if (etat == 1) {
      etat = 2;
      tick = true;
    } else {
      etat = 1;
      duty = 40;
      pwm = true;
      direction = 1;
      compteur = 0;
    }
  }
  void press_down() {
    if (etat == 4) {
      etat = 5;
      tick = true;
    } else {
      etat = 4;
      duty = 60;
      pwm = true;
      compteur = 0;
      cf = 0;
      direction = 1;
    }
  }
  // Stopping leaves conversion_pending as it is, because the DMA handler of a conversion already
  // started may still arrive in state 8.
  void press_regul() {
    if (etat == 7) {
      etat = 8;
      direction = 0;
      pwm = false;
      tick = false;
    } else {
      etat = 7;
      count_it = 0;
      direction = 1;
      duty = 0;
      pwm = true;
      tick = true;
    }
  }
  // Returns an error, or "".
  std::string on_tick() {
    if (!tick) {
      return "a tick while the tick is off";
    }
    if (conversion_pending == true) {
      return "a tick before the DMA handler of the previous conversion";
    }
    if (etat == 2) {
      // The counter is 0 at the first tick and 1 at the second, which raises the duty from 40 to
      // 100. Ticks 1 to 200 each start a conversion; tick 201 finds 200 and stops the test.
      if (compteur == 200) {
        pwm = false;
        direction = 0;
        tick = false;
        compteur = 0;
        etat = 3;
      } else {
        if (compteur == 1) {
          duty = 100;
        }
        conversion_pending = true;
      }
      // This also runs after the stop, so the counter ends at 1, not 0. Reading it is valid
      // because state 2 is entered only from state 1, which set it to 0.
      compteur = *compteur + 1;
    } else if (etat == 5) {
      compteur.reset();
      cf.reset();
      count_it.reset();
      duty.reset();
      conversion_pending.reset();
    } else if (etat == 7) {
      conversion_pending = true;
    }
    return "";
  }
  // A press served between the tick and this handler has already changed the state. A sample
  // started in state 7 but delivered in state 1 must therefore leave the duty at 40.
  std::string on_dma() {
    if (conversion_pending == false) {
      return "a DMA handler with no conversion started";
    }
    conversion_pending = false;
    if (etat == 5) {
      count_it.reset();
    } else if (etat == 7) {
      duty.reset();
    }
    return "";
  }
};

// Drives random presses from a scheduler timer and moves the model at each handler's return, then
// compares it with the firmware. A press counts when its handler returns, not when the button
// closes. The callbacks hold this object's address, so it must outlive the run.
class Checker {
public:
  Checker(sim::Bench &bench, unsigned seed)
      : bench_(bench), rng_(seed),
        driver_(bench.machine().scheduler(), [this] { act(); }) {
    bench.add_power_up([this] {
      model_ = Model{};
      driver_.arm_at(10 * kMillisecond);
    });
    bench.machine().on_exception_return([this](int e) { returned(e); });
  }

  std::string failure;
  int handlers = 0, presses = 0, between_tick_and_sample = 0;
  int step_tests_done = 0;

private:
  void returned(int e) {
    // After a failure the model may no longer match, so later handlers are not checked.
    if (!failure.empty()) {
      return;
    }
    std::string error;
    const char *what = nullptr;
    switch (e) {
    case kExti0:
      what = "BP_UP";
      note_press();
      model_.press_up();
      break;
    case kExti1:
      what = "BP_Down";
      note_press();
      model_.press_down();
      break;
    case kExti2:
      what = "regulation button";
      note_press();
      model_.press_regul();
      break;
    case kTim2:
      what = "tick";
      // The spacing check needs the previous tick's time, so it comes before last_tick_ is
      // overwritten.
      check_tick_spacing();
      last_tick_ = bench_.now();
      error = model_.on_tick();
      // Adds 1 when this tick ended a step test in both the model and the firmware; the bare etat
      // is the firmware's variable.
      step_tests_done += model_.etat == 3 && etat == 3 && !model_.tick;
      break;
    case kDma1:
      what = "DMA handler";
      error = model_.on_dma();
      break;
    default:
      return;
    }
    ++handlers;
    if (error.empty()) {
      error = compare();
    }
    if (!error.empty()) {
      std::ostringstream s;
      s << "after " << what << " at " << bench_.now() << " ns (handler "
        << handlers << "): " << error;
      failure = s.str();
    }
  }

  // Must run before the model takes the press, since it reads the pending conversion and the tick
  // as the press found them.
  void note_press() {
    ++presses;
    if (model_.conversion_pending == true) {
      ++between_tick_and_sample;
    }
    if (!model_.tick) {
      tick_started_ = bench_.now();
    }
  }

  // While the tick runs, no gap is longer than one period.
  void check_tick_spacing() {
    // After a pause the last tick is old, so the press that restarted the tick counts instead.
    // With a last tick at 50 ms and a press at 80 ms, the next tick may come up to 81.04 ms.
    const sim::Time since = std::max(last_tick_, tick_started_);
    if (bench_.now() - since > kMillisecond + 40 * kMicrosecond &&
        failure.empty()) {
      failure = "tick late by " + std::to_string(bench_.now() - since) + " ns";
    }
  }

  // Collects every difference into one message; an empty string means agreement.
  std::string compare() const {
    std::ostringstream s;
    auto differ = [&](const char *name, long firmware, long model) {
      s << name << " is " << firmware << ", the table says " << model << "; ";
    };
    if (etat != model_.etat) {
      differ("etat", etat, model_.etat);
    }
    const bool pwm =
        bench_.chip.tim17.running() && bench_.chip.tim17.output_enabled();
    if (pwm != model_.pwm) {
      differ("PWM", pwm, model_.pwm);
    }
    if (bench_.chip.tim2.running() != model_.tick) {
      differ("tick", bench_.chip.tim2.running(), model_.tick);
    }
    const bool all_low = !bench_.chip.gpioc.level(12) &&
                         !bench_.chip.gpiod.level(2) &&
                         !bench_.chip.gpioc.level(10);
    const int dir = bench_.motor.direction();
    // Direction 1 must be seen by the motor model, while direction 0 requires all three pins to be
    // low.
    if (model_.direction == 1 ? dir != 1 : !all_low) {
      differ("direction", dir, model_.direction);
    }
    if (model_.compteur && compteur_Acq != *model_.compteur) {
      differ("compteur_Acq", compteur_Acq, *model_.compteur);
    }
    if (model_.cf && cf != *model_.cf) {
      differ("cf", cf, *model_.cf);
    }
    if (model_.count_it && count_it != *model_.count_it) {
      differ("count_it", count_it, *model_.count_it);
    }
    if (model_.duty && bench_.chip.tim17.ccr1() != *model_.duty) {
      differ("CCR1", bench_.chip.tim17.ccr1(), *model_.duty);
    }
    return s.str();
  }

  // One random press, then the time of the next.
  void act() {
    // Repeated entries are weights: Up and Regul are each drawn 40 % of the time, Down 20 %.
    const sim::Button buttons[] = {sim::Button::Up, sim::Button::Up,
                                   sim::Button::Down, sim::Button::Regul,
                                   sim::Button::Regul};
    const sim::Button b =
        buttons[std::uniform_int_distribution<int>(0, 4)(rng_)];
    const int bounce = std::bernoulli_distribution(0.25)(rng_)
                           ? std::uniform_int_distribution<int>(1, 2)(rng_)
                           : 0;
    bench_.buttons.press(b, bounce);

    const int kind = std::uniform_int_distribution<int>(0, 9)(rng_);
    const sim::Time now = bench_.now();
    sim::Time next = now + kMillisecond;
    // With the tick off, draws 0 to 2 fall through to the 0.1 to 40 ms gap below.
    if (kind < 3 && bench_.chip.tim2.running()) {
      // Inside a coming tick handler: the press is served between the tick
      // and the DMA handler of its conversion.
      const sim::Time ticks = std::uniform_int_distribution<int>(1, 20)(rng_);
      const sim::Time offset =
          std::uniform_int_distribution<int>(500, 9000)(rng_);
      next = last_tick_ + ticks * kMillisecond + offset;
      // Whole periods move the time past now without changing its offset from the tick.
      while (next <= now) {
        next += kMillisecond;
      }
    } else if (kind < 6) {
      next = now + std::uniform_int_distribution<sim::Time>(
                       100 * kMicrosecond, 40 * kMillisecond)(rng_);
    } else if (kind < 8) {
      // Only this gap leaves room for the 201 ticks of a step test; the others end after about 40
      // ms at most.
      next = now + std::uniform_int_distribution<sim::Time>(
                       200 * kMillisecond, 260 * kMillisecond)(rng_);
    } else {
      next = now + std::uniform_int_distribution<sim::Time>(
                       kMillisecond, 5 * kMillisecond)(rng_);
    }
    driver_.arm_at(next);
  }

  sim::Bench &bench_;
  std::mt19937 rng_;
  sim::Timer driver_;
  Model model_;
  // Times of the last tick handler's return and of the last press that found the tick off.
  sim::Time last_tick_ = 0, tick_started_ = 0;
};

TEST(StateMachine, RandomPressesFollowTheTable) {
  // Fixed seeds make each run repeatable.
  for (unsigned seed : {1U, 2U, 3U, 4U}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    sim::Bench bench;
    Checker checker(bench, seed);
    const auto r = run_for(bench, 30 * kSecond);
    ASSERT_TRUE(r.ok()) << r.detail;
    // An empty failure would also result if no handler ran, so the counts below set a minimum of
    // activity.
    EXPECT_EQ(checker.failure, "");
    // The run covered what matters.
    EXPECT_GT(checker.presses, 300);
    EXPECT_GT(checker.between_tick_and_sample, 5);
    std::printf("seed %u: %d handlers, %d presses (%d between a tick and its "
                "sample), %d step tests completed\n",
                seed, checker.handlers, checker.presses,
                checker.between_tick_and_sample, checker.step_tests_done);
    EXPECT_GT(checker.step_tests_done, 0);
    EXPECT_GT(bench.buttons.presses(sim::Button::Up), 100U);
  }
}

} // namespace
