#include "motor.h"

#include "core/state_archive.h"

#include <cmath>
#include <cstdlib>
#include <map>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace sim {

// A small brushed motor on a 12 V stage: about 2980 counts at full duty and
// a mechanical time constant near 40 ms.
const char *const kDefaultMotor =
    "dc:R=2,L=1mH,Ke=0.02,Kt=0.02,J=8e-6,B=1e-6,Tc=1e-4,V=12,S=5";

namespace {

double seconds(Time t) {
  return static_cast<double>(t) / static_cast<double>(kSecond);
}

// Sensor counts follow K * duty(%) towards the drive, exactly for a
// constant input; an armature that is not driven lets it decay.
class FirstOrder : public MotorModel {
public:
  FirstOrder(double k, double tau) : k_(k), tau_(tau) {}
  void reset() override {
    y_ = 0;
  }
  void advance(Time dt, double duty, int direction) override {
    const double target = k_ * 100.0 * duty * direction;
    y_ = target + (y_ - target) * std::exp(-seconds(dt) / tau_);
  }
  double sensor_counts() const override {
    return y_;
  }
  void archive_state(StateArchive &a) override;
  std::string describe() const override {
    std::ostringstream s;
    s << "first-order:K=" << k_ << ",tau=" << tau_ * 1e3 << "ms";
    return s.str();
  }

private:
  double k_, tau_;
  double y_ = 0;
};

struct DcParameters {
  double r, l, ke, kt, j, b, tc, v, s;
};

// Armature circuit and rotor: L di/dt = u - R i - Ke w, J dw/dt = Kt i - B w
// - Tc sgn(w); the sensor gives S counts per rad/s. The armature voltage is
// the PWM average; a stage that is not driven leaves the armature open.
class DcMotor : public MotorModel {
public:
  explicit DcMotor(const DcParameters &p) : p_(p) {}
  void reset() override {
    i_ = 0;
    w_ = 0;
  }
  // Away from rest the friction's sign is fixed and the motor is linear:
  // the interval is integrated exactly. Near rest (sticking, breaking
  // away, or crossing zero) it is stepped.
  void advance(Time dt, double duty, int direction) override {
    const double u = p_.v * duty * direction;
    const bool driven = direction != 0;
    // At rest with the armature open nothing moves: the steps below would
    // keep it at exactly (0, 0).
    if (!driven && w_ == 0.0) {
      i_ = 0;
      w_ = 0.0;
      return;
    }
    const double t = seconds(dt);
    if (exactly(t, u, driven)) {
      return;
    }
    double left = t;
    // Steps well inside the electrical and mechanical time constants.
    const double mech = p_.j / (p_.b + p_.kt * p_.ke / p_.r);
    const double elec = p_.l > 0 ? p_.l / p_.r : mech;
    const double h_max = std::min(elec, mech) / 20.0;
    while (left > 0) {
      const double h = std::min(left, h_max);
      step(h, u, driven);
      left -= h;
    }
  }
  double sensor_counts() const override {
    return p_.s * w_;
  }
  void archive_state(StateArchive &a) override;
  std::string describe() const override {
    std::ostringstream s;
    s << "dc:R=" << p_.r << ",L=" << p_.l << ",Ke=" << p_.ke << ",Kt=" << p_.kt
      << ",J=" << p_.j << ",B=" << p_.b << ",Tc=" << p_.tc << ",V=" << p_.v
      << ",S=" << p_.s;
    return s.str();
  }

private:
  struct State {
    double i, w;
  };
  // The linear motor with the Coulomb term of sign `s`, from the present
  // state: what does not depend on the time is worked out once, for the
  // several instants an interval is checked at.
  struct Linear {
    enum class Form { None, OneState, Real, Complex };
    Form form = Form::None;
    bool driven = false;
    double u = 0;
    // One state: w = we + (w0 - we) e^{rate t}, or w0 + slope t.
    double k = 0, we = 0, rate = 0, slope = 0, w0 = 0;
    // Two states: x = x_e + e^{At} (x0 - x_e).
    double a11 = 0, a12 = 0, a21 = 0, a22 = 0, ie = 0, d0 = 0, d1 = 0;
    double half = 0, l1 = 0, l2 = 0, inv = 0, om = 0;
  };
  Linear linear(double u, bool driven, double s) const {
    Linear m;
    m.driven = driven;
    m.u = u;
    const double tc = s * p_.tc;
    if (!driven || p_.l <= 0) {
      // One state: J w' = -k w + c, the current following at once.
      m.form = Linear::Form::OneState;
      m.k = p_.b + (driven ? p_.kt * p_.ke / p_.r : 0.0);
      const double c = (driven ? p_.kt * u / p_.r : 0.0) - tc;
      m.w0 = w_;
      if (m.k > 0) {
        m.we = c / m.k;
        m.rate = -m.k / p_.j;
      } else {
        m.slope = c / p_.j;
      }
      return m;
    }
    // x' = A x + b with x = (i, w).
    m.a11 = -p_.r / p_.l;
    m.a12 = -p_.ke / p_.l;
    m.a21 = p_.kt / p_.j;
    m.a22 = -p_.b / p_.j;
    const double b1 = u / p_.l, b2 = -tc / p_.j;
    const double det = m.a11 * m.a22 - m.a12 * m.a21;
    if (det <= 0) {
      return m;
    }
    // Equilibrium x_e = -A^-1 b.
    m.ie = -(m.a22 * b1 - m.a12 * b2) / det;
    m.we = -(-m.a21 * b1 + m.a11 * b2) / det;
    m.d0 = i_ - m.ie;
    m.d1 = w_ - m.we;
    m.half = (m.a11 + m.a22) / 2;
    const double disc = m.half * m.half - det;
    if (disc > 1e-9 * m.half * m.half) {
      const double q = std::sqrt(disc);
      m.l1 = m.half + q;
      m.l2 = m.half - q;
      m.inv = 1.0 / (m.l1 - m.l2);
      m.form = Linear::Form::Real;
    } else if (disc < -1e-9 * m.half * m.half) {
      m.om = std::sqrt(-disc);
      m.form = Linear::Form::Complex;
    }
    return m;
  }
  // The exact solution after t; false where it has no closed form here.
  bool solve(const Linear &m, double t, State &out) const {
    if (m.form == Linear::Form::OneState) {
      const double w = m.k > 0 ? m.we + (m.w0 - m.we) * std::exp(m.rate * t)
                               : m.w0 + m.slope * t;
      out = {m.driven ? (m.u - p_.ke * w) / p_.r : 0.0, w};
      return true;
    }
    double m11 = 0, m12 = 0, m21 = 0, m22 = 0; // e^{At}
    if (m.form == Linear::Form::Real) {
      const double e1 = std::exp(m.l1 * t), e2 = std::exp(m.l2 * t);
      m11 = m.inv * (e1 * (m.a11 - m.l2) - e2 * (m.a11 - m.l1));
      m22 = m.inv * (e1 * (m.a22 - m.l2) - e2 * (m.a22 - m.l1));
      m12 = m.inv * (e1 - e2) * m.a12;
      m21 = m.inv * (e1 - e2) * m.a21;
    } else if (m.form == Linear::Form::Complex) {
      const double e = std::exp(m.half * t);
      const double c = e * std::cos(m.om * t),
                   sn = e * std::sin(m.om * t) / m.om;
      m11 = c + sn * (m.a11 - m.half);
      m22 = c + sn * (m.a22 - m.half);
      m12 = sn * m.a12;
      m21 = sn * m.a21;
    } else {
      return false;
    }
    out = {m.ie + m11 * m.d0 + m12 * m.d1, m.we + m21 * m.d0 + m22 * m.d1};
    return true;
  }
  // The exact solution if the speed keeps its sign over the interval, clear
  // of the band where friction sticks, at the end and at points between.
  bool exactly(double t, double u, bool driven) {
    const double band = 1e-6 * (1.0 + std::fabs(w_));
    if (std::fabs(w_) <= std::max(band, 1e-9)) {
      return false;
    }
    const double s = w_ > 0 ? 1.0 : -1.0;
    const Linear m = linear(u, driven, s);
    State end{};
    for (int k = 1; k <= 8; ++k) {
      State x{};
      if (!solve(m, t * k / 8, x) || !(x.w * s > std::max(band, 1e-9)) ||
          !std::isfinite(x.i)) {
        return false;
      }
      end = x;
    }
    i_ = end.i;
    w_ = end.w;
    return true;
  }
  double current_slope(double i, double w, double u) const {
    return (u - p_.r * i - p_.ke * w) / p_.l;
  }
  double friction(double w, double drive_torque) const {
    if (w > 1e-9) {
      return p_.b * w + p_.tc;
    }
    if (w < -1e-9) {
      return p_.b * w - p_.tc;
    }
    // At rest, static friction holds up to Tc.
    return std::max(-p_.tc, std::min(p_.tc, drive_torque));
  }
  double speed_slope(double i, double w) const {
    const double torque = p_.kt * i;
    return (torque - friction(w, torque)) / p_.j;
  }
  void step(double h, double u, bool driven) {
    if (!driven) {
      i_ = 0;
    } else if (p_.l <= 0) {
      i_ = (u - p_.ke * w_) / p_.r;
    }
    // Classical Runge-Kutta on (i, w); the current is held when it is not
    // a state (open armature or no inductance).
    const bool has_current = driven && p_.l > 0;
    auto di = [&](double i, double w) {
      return has_current ? current_slope(i, w, u) : 0.0;
    };
    const double k1i = di(i_, w_), k1w = speed_slope(i_, w_);
    const double k2i = di(i_ + h / 2 * k1i, w_ + h / 2 * k1w);
    const double k2w = speed_slope(i_ + h / 2 * k1i, w_ + h / 2 * k1w);
    const double k3i = di(i_ + h / 2 * k2i, w_ + h / 2 * k2w);
    const double k3w = speed_slope(i_ + h / 2 * k2i, w_ + h / 2 * k2w);
    const double k4i = di(i_ + h * k3i, w_ + h * k3w);
    const double k4w = speed_slope(i_ + h * k3i, w_ + h * k3w);
    const double w_next = w_ + h / 6 * (k1w + 2 * k2w + 2 * k3w + k4w);
    i_ += h / 6 * (k1i + 2 * k2i + 2 * k3i + k4i);
    // Friction stops the rotor; it does not reverse it. Near rest the
    // Coulomb term would chatter: a speed it removes within one step is 0.
    const bool held = std::fabs(p_.kt * i_) <= p_.tc;
    const bool crossed = w_ != 0 && (w_next > 0) != (w_ > 0);
    w_ = held && (crossed || std::fabs(w_next) <= p_.tc / p_.j * h) ? 0.0
                                                                    : w_next;
  }

  DcParameters p_;
  double i_ = 0, w_ = 0;
};

struct Unit {
  const char *suffix;
  double scale;
};

// A number with one of the units allowed for its parameter.
double parse_value(const std::string &model, const std::string &key,
                   const std::string &text, const std::vector<Unit> &units) {
  const char *begin = text.c_str();
  char *end = nullptr;
  const double v = std::strtod(begin, &end);
  if (end == begin || !std::isfinite(v)) {
    throw std::invalid_argument(model + ": " + key + "=" + text +
                                " is not a number");
  }
  const std::string suffix(end);
  for (const Unit &u : units) {
    if (suffix == u.suffix) {
      return v * u.scale;
    }
  }
  std::string allowed;
  for (const Unit &u : units) {
    if (*u.suffix != '\0') {
      allowed += allowed.empty() ? "" : ", ";
      allowed += u.suffix;
    }
  }
  throw std::invalid_argument(
      model + ": " + key + "=" + text + ": unknown unit '" + suffix + "'" +
      (allowed.empty() ? std::string(" (a plain number)")
                       : " (use " + allowed + ")"));
}

std::map<std::string, std::string> parse_parameters(const std::string &model,
                                                    const std::string &text) {
  std::map<std::string, std::string> out;
  std::stringstream s(text);
  std::string item;
  while (std::getline(s, item, ',')) {
    if (item.empty()) {
      continue;
    }
    const auto eq = item.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == item.size()) {
      throw std::invalid_argument(model + ": '" + item + "' is not NAME=VALUE");
    }
    // Which of two values was meant cannot be guessed.
    const std::string name = item.substr(0, eq);
    if (!out.emplace(name, item.substr(eq + 1)).second) {
      throw std::invalid_argument(model + ": " + name + " given twice");
    }
  }
  if (!text.empty() && out.empty()) {
    throw std::invalid_argument(model + ": no parameter after ':'");
  }
  return out;
}

const std::vector<Unit> kPlain = {{"", 1.0}};
const std::vector<Unit> kTime = {
    {"", 1.0}, {"s", 1.0}, {"ms", 1e-3}, {"us", 1e-6}};
const std::vector<Unit> kInductance = {
    {"", 1.0}, {"H", 1.0}, {"mH", 1e-3}, {"uH", 1e-6}};
const std::vector<Unit> kResistance = {{"", 1.0}, {"ohm", 1.0}};
const std::vector<Unit> kVoltage = {{"", 1.0}, {"V", 1.0}};

struct ParameterRule {
  const char *name;
  const std::vector<Unit> *units;
  double fallback;
};

std::map<std::string, double>
read_parameters(const std::string &model, const std::string &text,
                const std::vector<ParameterRule> &rules) {
  std::map<std::string, double> values;
  for (const ParameterRule &p : rules) {
    values[p.name] = p.fallback;
  }
  for (const auto &[key, value] : parse_parameters(model, text)) {
    const ParameterRule *rule = nullptr;
    for (const ParameterRule &p : rules) {
      if (key == p.name) {
        rule = &p;
      }
    }
    if (rule == nullptr) {
      std::string names;
      for (const ParameterRule &p : rules) {
        names += names.empty() ? "" : ", ";
        names += p.name;
      }
      throw std::invalid_argument(model + ": unknown parameter '" + key +
                                  "' (known: " + names + ")");
    }
    values[key] = parse_value(model, key, value, *rule->units);
  }
  return values;
}

void require(bool ok, const std::string &message) {
  if (!ok) {
    throw std::invalid_argument(message);
  }
}

std::string number(double v) {
  std::ostringstream s;
  s << v;
  return s.str();
}

// A value a bench motor can have, and the integration can follow in
// reasonable time.
void require_range(const std::string &model, const char *name, double v,
                   double lo, double hi, const char *unit) {
  const std::string u = *unit != '\0' ? std::string(" ") + unit : "";
  require(v >= lo && v <= hi, model + ": " + name + "=" + number(v) + u +
                                  " is out of range (" + number(lo) + " to " +
                                  number(hi) + u + ")");
}

// Time constants shorter than this take the integration too many steps.
constexpr double kShortestTimeConstant = 100e-6;
constexpr double kLongestTimeConstant = 1000.0;

} // namespace

std::unique_ptr<MotorModel> make_motor(const std::string &description) {
  const std::string text = description.empty() ? kDefaultMotor : description;
  const auto colon = text.find(':');
  const std::string model = text.substr(0, colon);
  const std::string params =
      colon == std::string::npos ? "" : text.substr(colon + 1);
  // A colon promises parameters: "dc:" is a slip, "dc" the defaults.
  if (colon != std::string::npos && params.empty() &&
      (model == "first-order" || model == "dc")) {
    throw std::invalid_argument(model + ": no parameter after ':' (give " +
                                "NAME=VALUE, or '" + model +
                                "' alone for the defaults)");
  }
  if (model == "first-order") {
    auto v = read_parameters(model, params,
                             {{"K", &kPlain, 30.0}, {"tau", &kTime, 0.04}});
    require(v["tau"] > 0,
            "first-order: tau must be positive (a time constant)");
    require_range(model, "K", v["K"], -1e4, 1e4, "");
    require_range(model, "tau", v["tau"], 1e-6, kLongestTimeConstant, "s");
    return std::make_unique<FirstOrder>(v["K"], v["tau"]);
  }
  if (model == "dc") {
    auto v = read_parameters(model, params,
                             {{"R", &kResistance, 2.0},
                              {"L", &kInductance, 1e-3},
                              {"Ke", &kPlain, 0.02},
                              {"Kt", &kPlain, 0.02},
                              {"J", &kPlain, 8e-6},
                              {"B", &kPlain, 1e-6},
                              {"Tc", &kPlain, 1e-4},
                              {"V", &kVoltage, 12.0},
                              {"S", &kPlain, 5.0}});
    require(v["R"] > 0, "dc: R must be positive (armature resistance)");
    require(v["L"] >= 0, "dc: L cannot be negative");
    require(v["J"] > 0, "dc: J must be positive (rotor inertia)");
    require(v["B"] >= 0 && v["Tc"] >= 0, "dc: friction cannot be negative");
    require(v["B"] > 0 || v["Kt"] * v["Ke"] > 0,
            "dc: with no friction and no back-EMF the speed never settles");
    require_range(model, "R", v["R"], 1e-2, 1e3, "ohm");
    require_range(model, "L", v["L"], 0, 10, "H");
    require_range(model, "Ke", v["Ke"], 0, 10, "V s/rad");
    require_range(model, "Kt", v["Kt"], 0, 10, "N m/A");
    require_range(model, "J", v["J"], 1e-9, 1, "kg m2");
    require_range(model, "B", v["B"], 0, 1, "N m s/rad");
    require_range(model, "Tc", v["Tc"], 0, 10, "N m");
    require_range(model, "V", v["V"], 0.1, 1000, "V");
    require_range(model, "S", v["S"], 1e-3, 1e4, "counts per rad/s");
    const double mech = v["J"] / (v["B"] + v["Kt"] * v["Ke"] / v["R"]);
    require(mech >= kShortestTimeConstant && mech <= kLongestTimeConstant,
            "dc: J=" + number(v["J"]) + " gives a mechanical time constant " +
                "J/(B + Kt*Ke/R) of " + number(mech) +
                " s; it must be 0.0001 to 1000 s");
    const double elec = v["L"] / v["R"];
    require(v["L"] == 0 ||
                (elec >= kShortestTimeConstant && elec <= kLongestTimeConstant),
            "dc: L=" + number(v["L"]) + " H gives an electrical time " +
                "constant L/R of " + number(elec) +
                " s; it must be 0 (L=0: no inductance) or 0.0001 to 1000 s");
    return std::make_unique<DcMotor>(DcParameters{v["R"], v["L"], v["Ke"],
                                                  v["Kt"], v["J"], v["B"],
                                                  v["Tc"], v["V"], v["S"]});
  }
  throw std::invalid_argument("unknown motor model '" + model +
                              "' (known: first-order, dc)");
}

MotorDrive::MotorDrive(std::unique_ptr<MotorModel> model)
    : model_(std::move(model)) {}

void MotorDrive::reset() {
  model_->reset();
  last_ = 0;
  duty_ = 0;
  direction_ = 0;
  rng_.seed(seed_);
  gauss_.reset();
}

void MotorDrive::set_model(std::unique_ptr<MotorModel> model) {
  model_ = std::move(model);
  reset();
}

void MotorDrive::advance_to(Time now) {
  if (now > last_) {
    model_->advance(now - last_, duty_, direction_);
    last_ = now;
  }
}

void MotorDrive::set_inputs(Time now, double duty, int direction) {
  advance_to(now);
  duty_ = duty;
  direction_ = direction;
}

double MotorDrive::sample_counts(Time now) {
  advance_to(now);
  double c = model_->sensor_counts();
  if (noise_ > 0) {
    c += noise_ * gauss_(rng_);
  }
  return c;
}

void MotorDrive::set_noise(double counts_rms, unsigned seed) {
  noise_ = counts_rms;
  seed_ = seed;
  rng_.seed(seed_);
  gauss_.reset();
}

void FirstOrder::archive_state(StateArchive &a) {
  a(y_);
}

void DcMotor::archive_state(StateArchive &a) {
  a(i_, w_);
}

void MotorDrive::archive_state(StateArchive &a) {
  model_->archive_state(a);
  a(last_, duty_, direction_, rng_, gauss_);
}

} // namespace sim
