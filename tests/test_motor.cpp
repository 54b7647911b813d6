// The motor models and their command-line options.
#include <cmath>
#include <cstdio>
#include <string>
#include <sys/wait.h>

#include "bench/motor.h"
#include "bench_fixture.h"

namespace {

using namespace testing_bench;

// One refused model string and a fragment its error message must contain. A fragment is enough, so
// a case can pin the reason without the whole wording.
struct BadMotor {
  const char *text;
  const char *says;
};

class BadMotors : public ::testing::TestWithParam<BadMotor> {};

// Names a case by its first field in test listings.
void PrintTo(const BadMotor &c, std::ostream *os) {
  *os << '"' << c.text << '"';
}

TEST_P(BadMotors, AreRefusedWithAReason) {
  // Only std::invalid_argument is caught, so any other exception type fails the case too. FAIL
  // records the failure and returns from the test body, so it does not end up in the handler
  // below.
  try {
    (void)sim::make_motor(GetParam().text);
    FAIL() << "accepted: " << GetParam().text;
  } catch (const std::invalid_argument &e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().says), std::string::npos)
        << e.what();
  }
}

// Messages quote the value as parsed, not as typed: L=1e3 is reported as 1000 H and K=1e300 as
// 1e+300.
INSTANTIATE_TEST_SUITE_P(
    Table, BadMotors,
    ::testing::Values(
        BadMotor{"warp:K=1", "unknown motor model 'warp'"},
        BadMotor{"first-order:K=30,tau=-40ms", "tau must be positive"},
        BadMotor{"first-order:tau=0", "tau must be positive"},
        BadMotor{"first-order:Q=1", "unknown parameter 'Q'"},
        BadMotor{"first-order:tau=40min", "unknown unit 'min'"},
        BadMotor{"first-order:K", "is not NAME=VALUE"},
        BadMotor{"dc:R=0", "R must be positive"},
        BadMotor{"dc:J=abc", "is not a number"},
        BadMotor{"dc:L=-1mH", "L cannot be negative"},
        BadMotor{"dc:Ke=0,Kt=0,B=0", "never settles"},
        // Values that made the integration run for ever.
        BadMotor{"dc:Ke=-0.02", "Ke=-0.02 V s/rad is out of "
                                "range (0 to 10 V s/rad)"},
        BadMotor{"dc:R=1e-300", "R=1e-300 ohm is out of range"},
        BadMotor{"dc:L=1e-20", "electrical time constant"},
        BadMotor{"dc:J=1e-20", "J=1e-20 kg m2 is out of range"},
        BadMotor{"dc:J=1e-8,R=0.01", "mechanical time constant"},
        BadMotor{"dc:L=1e3", "L=1000 H is out of range"},
        BadMotor{"dc:V=-12", "V=-12 V is out of range"},
        BadMotor{"dc:S=0", "S=0 counts per rad/s"},
        BadMotor{"first-order:K=1e300", "K=1e+300 is out of"},
        BadMotor{"first-order:tau=1e-300", "tau=1e-300 s is out of range"}));

// Does not reset the motor first: it carries on from the state the caller left, so a test can
// bring the motor up to speed and then measure from there.
double counts_after(sim::MotorModel &m, int steps, sim::Time step, double duty,
                    int direction = 1) {
  for (int k = 0; k < steps; ++k) {
    m.advance(step, duty, direction);
  }
  return m.sensor_counts();
}

// Exact for a piecewise-constant duty: the result does not depend on how
// the time is cut.
TEST(Motor, FirstOrderIsExactForConstantDuty) {
  // The same time constant written in two units, so the comparison also covers the unit parsing.
  auto a = sim::make_motor("first-order:K=30,tau=40ms");
  auto b = sim::make_motor("first-order:K=30,tau=40000us");
  a->reset();
  b->reset();
  // Both motors cover 25 ms: once in a single step, once as 2500 steps of 10 us.
  const double one = counts_after(*a, 1, 25 * kMillisecond, 0.4);
  const double many = counts_after(*b, 2500, 10 * kMicrosecond, 0.4);
  EXPECT_NEAR(one, many, 1e-9);
  // The settled level is K times the duty in percent, 30 x 40 = 1200; after 25 ms of a 40 ms time
  // constant about 557.7 counts are reached.
  EXPECT_NEAR(one, 1200.0 * (1.0 - std::exp(-25.0 / 40.0)), 1e-9);
  // Not driven: it decays towards rest.
  a->advance(40 * kMillisecond, 0.0, 0);
  // The coast lasts exactly one time constant, which leaves 1/e of the speed, about 205 counts.
  EXPECT_NEAR(a->sensor_counts(), one * std::exp(-1.0), 1e-9);
}

TEST(Motor, DefaultIsASmallMotor) {
  auto m = sim::make_motor("");
  m->reset();
  // The 63 % point of the start-up at full duty, and the end.
  double settled = counts_after(*m, 1, kSecond, 1.0);
  EXPECT_GT(settled, 2900.0);
  EXPECT_LT(settled, 3100.0);
  m->reset();
  sim::Time t = 0;
  // The one-second limit ends the loop if the threshold is never reached; t is then 1 s and the
  // upper bound below fails.
  while (m->sensor_counts() < 0.632 * settled && t < kSecond) {
    m->advance(100 * kMicrosecond, 1.0, 1);
    t += 100 * kMicrosecond;
  }
  EXPECT_GT(t, 20 * kMillisecond);
  EXPECT_LT(t, 60 * kMillisecond);
  // Half the duty, about half the speed; the other pattern turns it back.
  m->reset();
  // The tolerance is 5 % of the full-duty speed, so at 3000 counts the accepted band is 1500 plus
  // or minus 150.
  EXPECT_NEAR(counts_after(*m, 1, kSecond, 0.5), settled / 2, 0.05 * settled);
  m->reset();
  m->advance(kSecond, 0.5, -1);
  EXPECT_NEAR(m->sensor_counts(), -settled / 2, 0.05 * settled);
}

// Away from rest the dc motor is linear and integrated exactly: one long
// interval and many short ones agree, for a drive, a coast and the motor
// without inductance.
TEST(Motor, DcIsExactAwayFromRest) {
  for (const char *text : {"", "dc:L=0", "dc:Tc=5e-4"}) {
    for (const auto &[duty, dir] :
         {std::pair{0.7, 1}, std::pair{0.2, 1}, std::pair{0.0, 0}}) {
      auto a = sim::make_motor(text);
      auto b = sim::make_motor(text);
      a->reset();
      b->reset();
      // Both motors are spun up by the same single call, so they enter the compared interval in
      // identical states.
      a->advance(kSecond, 1.0, 1);
      b->advance(kSecond, 1.0, 1);
      const double one = counts_after(*a, 1, 20 * kMillisecond, duty, dir);
      const double many = counts_after(*b, 2000, 10 * kMicrosecond, duty, dir);
      EXPECT_NEAR(one, many, 1e-6 * std::fabs(one)) << text << " " << duty;
      // Guards the comparison above: two motors already at rest would agree whatever the step
      // size.
      EXPECT_GT(one, 100.0) << text << " " << duty;
    }
  }
}

TEST(Motor, DcCoastsToAStopWhenNotDriven) {
  auto m = sim::make_motor("dc:R=2,L=1mH,Tc=1e-3");
  m->reset();
  m->advance(kSecond, 1.0, 1);
  // Without real speed before the coast, the zero below would prove nothing.
  ASSERT_GT(m->sensor_counts(), 1000.0);
  m->advance(5 * kSecond, 0.0, 0);
  // Exact equality is intended: the motor must come to a full stop, not merely decay towards zero
  // or turn backwards.
  EXPECT_EQ(m->sensor_counts(), 0.0);
}

TEST(Motor, NoiseIsSeeded) {
  sim::MotorDrive a(sim::make_motor("first-order:K=30,tau=40ms"));
  sim::MotorDrive b(sim::make_motor("first-order:K=30,tau=40ms"));
  a.set_noise(5.0, 42);
  b.set_noise(5.0, 42);
  a.reset();
  b.reset();
  double sum2 = 0;
  for (int k = 1; k <= 2000; ++k) {
    // No drive is applied, so the reading is the noise alone and its root mean square estimates
    // the set level of 5. Negative readings must survive: clipping them at zero would bring it
    // down to about 3.5.
    const double x = a.sample_counts(k * kMillisecond);
    EXPECT_EQ(x, b.sample_counts(k * kMillisecond));
    sum2 += x * x;
  }
  EXPECT_NEAR(std::sqrt(sum2 / 2000), 5.0, 0.5);
}

struct BadOption {
  const char *args;
  const char *says;
};

class BadMotorOptions : public ::testing::TestWithParam<BadOption> {};

// Names a case by its first field in test listings.
void PrintTo(const BadOption &c, std::ostream *os) {
  *os << '"' << c.args << '"';
}

// The short script gives the simulator something to finish, so an option wrongly accepted shows up
// as a different exit status.
TEST_P(BadMotorOptions, ExitWithStatusTwo) {
  int status = 0;
  const std::string out =
      run_sim(std::string(GetParam().args) + " -e 'wait 1ms'", status);
  EXPECT_EQ(status, 2) << out;
  EXPECT_NE(out.find(GetParam().says), std::string::npos) << out;
  // Exactly one newline means the error is a single line, with no usage text or run output around
  // it.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Table, BadMotorOptions,
    ::testing::Values(
        BadOption{"--motor warp", "unknown motor model 'warp'"},
        BadOption{"--motor first-order:tau=-1ms", "tau must be positive"},
        BadOption{"--motor dc:R=0", "R must be positive"},
        BadOption{"--motor dc:X=1", "unknown parameter 'X'"},
        BadOption{"--motor dc:Ke=-0.02", "Ke=-0.02 V s/rad is out of range"},
        BadOption{"--motor dc:J=1e-20", "J=1e-20 kg m2 is out of range"},
        BadOption{"--motor dc:R=2,R=3", "dc: R given twice"},
        BadOption{"--motor first-order:K=20,tau=5ms,K=30",
                  "first-order: K given twice"},
        BadOption{"--motor dc:", "dc: no parameter after ':'"},
        BadOption{"--motor first-order:,", "first-order: no parameter"},
        BadOption{"--noise -2", "--noise must be"},
        BadOption{"--noise lots", "--noise lots: not a number"},
        BadOption{"--seed 1.5", "--seed must be a whole number"}));

TEST(MotorOptions, StepTestWithTheChosenMotor) {
  int status = 0;
  const std::string json = std::string(VELTRANO_BINARY_DIR) + "/motor.json";
  const std::string out = run_sim(
      "--motor first-order:K=20,tau=10ms --noise 2 --seed 9 --json " + json +
          " -e 'wait 10ms; press up; wait 100ms; press up; until state=3'",
      status);
  // Stops here on a failed run, since a motor.json left by an earlier run could otherwise be read
  // as this one's result.
  ASSERT_EQ(status, 0) << out;
  FILE *f = std::fopen(json.c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::string text;
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    // Appends just the n bytes read; buf is not null-terminated.
    text.append(buf, n);
  }
  std::fclose(f);
  const auto j = nlohmann::json::parse(text);
  EXPECT_EQ(j["motor"]["model"], "first-order:K=20,tau=10ms");
  EXPECT_EQ(j["conversions"], 200);
  EXPECT_EQ(j["dma_handler_entries"], 200);
  // With K=20 the step runs from 40 % duty, 800 counts, to 100 %, 2000 counts. The margin of 10 is
  // five times the noise level of 2, and the 100 ms wait is ten time constants, enough to settle
  // first.
  EXPECT_NEAR(j["Vitesse"][0].get<double>(), 800.0, 10.0);
  EXPECT_NEAR(j["Vitesse"][199].get<double>(), 2000.0, 10.0);
}

} // namespace
