// The scheduler's ordering: by due time, then by the order of arming;
// re-arming and cancelling forget the former due time.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/scheduler.h"

namespace {

// The scheduler is declared first and so destroyed last, after the timers that refer to it. The
// actions capture `this`, so a Fixture must stay where it was built. Timers are held by pointer so
// that references returned by add() survive the vector's growth.
struct Fixture {
  sim::Scheduler s;
  std::string log;
  std::vector<std::unique_ptr<sim::Timer>> timers;
  sim::Timer &add(char name) {
    // Each firing appends its name and time, such as "a@10 ", so one string shows both order and
    // times.
    timers.push_back(std::make_unique<sim::Timer>(s, [this, name] {
      log += name;
      log += '@' + std::to_string(s.now()) + ' ';
    }));
    return *timers.back();
  }
};

TEST(Scheduler, FiresByDueTimeThenByArmingOrder) {
  struct Case {
    const char *what;
    void (*arm)(Fixture &);
    const char *expected;
  };
  const Case cases[] = {
      {"same time, armed a b c",
       [](Fixture &f) {
         f.add('a').arm_at(10);
         f.add('b').arm_at(10);
         f.add('c').arm_at(5);
       },
       "c@5 a@10 b@10 "},
      {"the earliest re-armed later goes after those armed before",
       [](Fixture &f) {
         // Both end up due at 10, but a's second arming comes after b's, so b goes first.
         sim::Timer &a = f.add('a');
         a.arm_at(5);
         f.add('b').arm_at(10);
         a.arm_at(10);
       },
       "b@10 a@10 "},
      {"the earliest cancelled: the next one is found",
       [](Fixture &f) {
         f.add('a').arm_at(5);
         f.add('b').arm_at(30);
         f.add('c').arm_at(20);
         f.timers[0]->cancel();
       },
       "c@20 b@30 "},
      {"re-armed earlier",
       [](Fixture &f) {
         f.add('a').arm_at(30);
         f.add('b').arm_at(20);
         f.timers[0]->arm_at(10);
       },
       "a@10 b@20 "},
      {"an action arming another at its own time: it fires in the same "
       "advance",
       [](Fixture &f) {
         // The first action logs "a " without a time and arms b for 15, the current time. c was
         // armed for 15 earlier, so it fires before b.
         sim::Timer &b = f.add('b');
         f.timers.push_back(std::make_unique<sim::Timer>(f.s, [&f, &b] {
           f.log += "a ";
           b.arm_at(f.s.now());
         }));
         f.timers.back()->arm_at(15);
         f.add('c').arm_at(15);
       },
       "a c@15 b@15 "},
      {"beyond the advance: not fired",
       [](Fixture &f) {
         f.add('a').arm_at(40);
         // The advance to 40 includes 40 itself; 41 is left waiting.
         f.add('b').arm_at(41);
       },
       "a@40 "},
  };
  for (const Case &c : cases) {
    Fixture f;
    c.arm(f);
    f.s.advance_to(40);
    EXPECT_EQ(f.log, c.expected) << c.what;
    // The clock ends at the requested time even when the last timer fired well before it.
    EXPECT_EQ(f.s.now(), 40U) << c.what;
  }
}

TEST(Scheduler, NextDueFollowsArmingCancellingAndDestruction) {
  Fixture f;
  EXPECT_EQ(f.s.next_due(), sim::kNever);
  sim::Timer &a = f.add('a');
  a.arm_in(50);
  {
    sim::Timer b(f.s, [] {});
    b.arm_at(20);
    EXPECT_EQ(f.s.next_due(), 20U);
  } // b destroyed while armed
  EXPECT_EQ(f.s.next_due(), 50U);
  a.cancel();
  EXPECT_FALSE(a.armed());
  EXPECT_EQ(f.s.next_due(), sim::kNever);
  a.arm_at(70);
  f.s.advance_to(69);
  EXPECT_TRUE(a.armed());
  f.s.advance_to(100);
  EXPECT_FALSE(a.armed());
  EXPECT_EQ(f.log, "a@70 ");
  // The cancelled arming and the destroyed timer do not count as fired events.
  EXPECT_EQ(f.s.events_fired(), 1U);
  // Time never goes back; a timer armed in the past fires at once.
  f.s.advance_to(90);
  EXPECT_EQ(f.s.now(), 100U);
  a.arm_at(10);
  // A due time in the past is moved up to the present, 10 becoming 100, and advancing to the
  // current time is enough to fire it.
  EXPECT_EQ(a.due(), 100U);
  f.s.advance_to(100);
  EXPECT_EQ(f.log, "a@70 a@100 ");
}

} // namespace
