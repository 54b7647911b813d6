/*
 * Switches hardware faults of the simulated board on and off at set times and reports what each
 * one cost. A request given as text is parsed into a table entry plus a start and a duration, then
 * added with a pair of timers. The bench's power-up callback arms those timers. When a fault
 * begins, the loss and tick counters are noted as baselines, and the summary subtracts them from
 * the readings it takes at its own call. Requests point into the static table, so those pointers
 * stay valid for the whole program.
 */
#include "mid_run_faults.h"

#include "core/state_archive.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>

#include "bench.h"
#include "script.h"
namespace sim {
namespace {

const MidRunFaultKind kKinds[] = {
    {"display-no-ack", "the display acknowledges nothing on I2C1",
     "display transfers refused",
     [](Bench &b, bool on) { b.chip.i2c1.faults().no_acknowledge = on; },
     [](const Bench &b) -> std::uint64_t { return b.chip.i2c1.nacks(); }},
    {"spi-stall", "SPI1 never clocks its frames out", "expander frames lost",
     [](Bench &b, bool on) { b.chip.spi1.set_clock_stalled(on); },
     [](const Bench &b) -> std::uint64_t {
       return b.leds.expander.malformed();
     }},
    {"serial-stall", "USART2 never finishes a frame",
     "serial texts cut by their time-out",
     [](Bench &b, bool on) { b.chip.usart2.set_stalled(on); },
     [](const Bench &b) -> std::uint64_t {
       return b.chip.machine.firmware().tx_timeouts();
     },
     true},
};

double seconds(Time t) {
  return static_cast<double>(t) / kSecond;
}

} // namespace

std::span<const MidRunFaultKind> mid_run_fault_kinds() {
  return kKinds;
}

const MidRunFaultKind *find_mid_run_fault(const std::string &name) {
  const auto *it = std::ranges::find_if(
      kKinds, [&name](const MidRunFaultKind &k) { return name == k.name; });
  return it == std::end(kKinds) ? nullptr : it;
}

std::string mid_run_fault_names() {
  std::string names;
  for (const MidRunFaultKind &k : kKinds) {
    names += names.empty() ? "" : ", ";
    names += k.name;
  }
  return names;
}

MidRunFault parse_mid_run_fault(const std::string &text) {
  // For "spi-stall@1s+250ms" the name is "spi-stall", at is 1 s and duration 250 ms. Without an
  // '@', find gives npos and substr returns the whole text as the name.
  const std::size_t at = text.find('@');
  const std::string name = text.substr(0, at);
  MidRunFault f;
  f.kind = find_mid_run_fault(name);
  if (f.kind == nullptr) {
    throw std::invalid_argument("unknown fault " + name);
  }
  if (at == std::string::npos) {
    return f;
  }
  const std::string when = text.substr(at + 1);
  const std::size_t plus = when.find('+');
  try {
    f.at = parse_duration(when.substr(0, plus));
    if (plus != std::string::npos) {
      f.duration = parse_duration(when.substr(plus + 1));
      // An explicit zero is refused because a duration of 0 already means "to the end". The throw
      // lands in the catch below, so its message gains the format hint too.
      if (f.duration == 0) {
        throw std::invalid_argument("a fault lasts more than 0");
      }
    }
  } catch (const std::invalid_argument &e) {
    throw std::invalid_argument(
        std::string("expected NAME@TIME or NAME@TIME+DURATION, times as 1s or "
                    "250ms (") +
        e.what() + ")");
  }
  return f;
}

MidRunFaults::MidRunFaults(Bench &bench) : bench_(bench) {
  bench_.add_power_up([this] { power_up(); });
  bench_.add_summary([this](nlohmann::json &j) { summarize(j); });
  bench_.add_state([this](StateArchive &a) { archive_state(a); });
}

// Adding arms nothing: the fault takes effect from the next power-up.
void MidRunFaults::add(const MidRunFault &fault) {
  Scheduler &s = bench_.machine().scheduler();
  Scheduled entry{fault, nullptr, nullptr, 0, 0, false};
  // The timers hold an index, not a reference, since a later push_back can move the entries.
  const std::size_t i = faults_.size();
  entry.begin = std::make_unique<Timer>(s, [this, i] {
    Scheduled &e = faults_[i];
    // Both baselines are read before the fault is switched on, so whatever it causes counts as its
    // own.
    e.losses_at_begin = e.fault.kind->losses(bench_);
    e.missed_at_begin = unserved_updates();
    e.begun = true;
    e.fault.kind->set(bench_, true);
  });
  entry.end = std::make_unique<Timer>(
      s, [this, i] { faults_[i].fault.kind->set(bench_, false); });
  faults_.push_back(std::move(entry));
}

void MidRunFaults::clear() {
  for (Scheduled &e : faults_) {
    e.fault.kind->set(bench_, false);
  }
  faults_.clear();
}

// The scheduler is cleared at power-up: the faults are armed again, and
// the models start healthy.
void MidRunFaults::power_up() {
  for (Scheduled &e : faults_) {
    e.begun = false;
    e.fault.kind->set(bench_, false);
    e.begin->arm_at(e.fault.at);
    // With no duration the end timer stays unarmed, and the fault lasts until clear or the next
    // power-up.
    if (e.fault.duration != 0) {
      e.end->arm_at(e.fault.at + e.fault.duration);
    }
  }
}

std::int64_t MidRunFaults::unserved_updates() const {
  // Signed, so the difference may fall below zero without wrapping. With 1000 updates and 990
  // entries at the start, then 1500 and 1460, it goes from 10 to 40: 30 ticks missed.
  const auto served = static_cast<std::int64_t>(
      bench_.chip.machine.exceptions().taken(exception_of(TIM2_IRQn)));
  return static_cast<std::int64_t>(bench_.chip.tim2.update_events()) - served;
}

void MidRunFaults::summarize(nlohmann::json &j) const {
  if (faults_.empty()) {
    return;
  }
  nlohmann::json list = nlohmann::json::array();
  for (const Scheduled &e : faults_) {
    const MidRunFault &f = e.fault;
    nlohmann::json item = {{"name", f.kind->name},
                           {"what", f.kind->what},
                           {"at_s", seconds(f.at)},
                           {"begun", e.begun}};
    item["until_s"] = f.duration == 0
                          ? nlohmann::json(nullptr)
                          : nlohmann::json(seconds(f.at + f.duration));
    // From the fault's start to the end of the run: a transfer cut at the
    // fault's end is counted too.
    item["lost"] = e.begun ? f.kind->losses(bench_) - e.losses_at_begin : 0U;
    const std::string unknown =
        f.kind->counted_by_firmware
            ? bench_.chip.machine.firmware().why_unreadable(
                  FirmwareVariable::Huart2)
            : std::string();
    // A null with its reason keeps an unreadable counter from passing for zero losses.
    if (!unknown.empty()) {
      item["lost"] = nullptr;
      item["why_null"] = unknown;
    }
    item["lost_what"] = f.kind->lost_what;
    // The millisecond ticks of a running test or regulation that were not
    // served, the firmware held in a transfer meanwhile.
    item["ticks_missed"] =
        e.begun
            ? std::max<std::int64_t>(0, unserved_updates() - e.missed_at_begin)
            : 0;
    list.push_back(item);
  }
  j["mid_run_faults"] = list;
}

void MidRunFaults::archive_state(StateArchive &a) {
  // Only baselines and flags are archived, matched by position, so the same faults must already be
  // added in the same order.
  a.check(faults_.size(), "the mid-run faults");
  for (Scheduled &e : faults_) {
    a(e.losses_at_begin, e.missed_at_begin, e.begun);
  }
}

} // namespace sim
