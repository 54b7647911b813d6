// The debugger's time travel on the image: the history recorded as the
// core runs, forward runs that replay the recorded inputs, reverse step
// and reverse continue, and the monitor's snapshot, restore and goto.
#include <cstdio>
#include <stdexcept>

#include "bench/script.h"
#include "gdb/image_target.h"

namespace sim::gdb {
namespace {

std::string where(const CortexM &cpu) {
  char text[96];
  std::snprintf(text, sizeof text, "bench time %.9f s, instruction %llu",
                static_cast<double>(cpu.core_time()) / kSecond,
                static_cast<unsigned long long>(cpu.instructions()));
  return text;
}

} // namespace

void ImageTarget::record_history() {
  if (!detached_ && !no_history_ &&
      (!history_.recording() || history_.stale())) {
    try {
      history_.start();
    } catch (const std::logic_error &) {
      no_history_ = true; // a model on the bus that cannot be saved
    }
  }
}

void ImageTarget::input(std::function<void()> apply) {
  record_history();
  const std::string before = where(cpu_);
  if (history_.input(std::move(apply))) {
    fork_note_ = "veltrano-sim: written in the past: the history forks at " +
                 before + "; what followed is dropped\n";
  }
}

// A breakpoint under the PC is the debugger's to step over, as GDB does
// when it resumes from one: it is lifted for the instruction.
CortexM::Halt ImageTarget::step_one() {
  const std::uint64_t here = cpu_.instructions();
  if (history_.recording() &&
      (here < history_.reached() || history_.next_input())) {
    // In the past: one instruction on the recorded history.
    cpu_.resume_over_breakpoint();
    return history_.replay_to(here + 1, true);
  }
  // The core's own step (interrupts kept pending unless asked): its state
  // joins the history as an input.
  const CortexM::Halt h = cpu_.step();
  history_.pin_state();
  return h;
}

CortexM::Halt ImageTarget::run_on() {
  // The recorded inputs still ahead (the core went back) come first.
  while (const auto next = history_.next_input()) {
    const CortexM::Halt h = history_.replay_to(*next, true);
    if (h != CortexM::Halt::Step) {
      return h;
    }
  }
  cpu_.set_halt_poll(
      [this] { return history_.snapshot_due() || debugger_asks_halt(); });
  for (;;) {
    const CortexM::Halt h = cpu_.run();
    if (h == CortexM::Halt::Requested && !interrupted_ &&
        history_.snapshot_due()) {
      history_.take_snapshot();
      continue;
    }
    return h;
  }
}

StopEvent ImageTarget::reverse(bool step,
                               const std::function<bool()> &halt_requested) {
  if (end_) {
    return StopEvent::exited(1);
  }
  StopEvent stop;
  try {
    record_history();
    const std::uint64_t here = cpu_.instructions();
    const std::uint64_t start = history_.start_count();
    if (here <= start) {
      stop.cause = StopEvent::Cause::HistoryStart;
      return stop;
    }
    if (!step) {
      return reverse_continue(halt_requested);
    }
    // The instruction before; where the core cannot stop (inside an IT
    // block), the last place before it where it can.
    for (std::uint64_t target = here - 1;; --target) {
      history_.go_to(target);
      if (cpu_.instructions() < here || target <= start) {
        break;
      }
    }
    stop = stop_for(CortexM::Halt::Step);
  } catch (const RunEnded &e) {
    stop = ended(e);
  }
  return stop;
}

// Each stretch between two snapshots, from the latest back: run forward
// through it with the breakpoints and watchpoints, and the last place one
// of them would have stopped a forward run before here is where the core
// goes. A watched write is stopped at before it is made. A halt asked
// (Ctrl-C) is seen between two stretches: the core stops at the start of
// the last one searched, nothing to stop at between there and here.
StopEvent
ImageTarget::reverse_continue(const std::function<bool()> &halt_requested) {
  const std::uint64_t here = cpu_.instructions();
  std::uint64_t stretch_end = here;
  std::size_t k = history_.snapshot_before(here, false);
  for (;;) {
    history_.restore(k);
    struct Hit {
      std::uint64_t count;
      CortexM::Halt kind;
      std::uint32_t address; // the breakpoint's, or the watched one
    };
    std::optional<Hit> last;
    for (;;) {
      const CortexM::Halt h = history_.replay_to(stretch_end, true);
      if (h == CortexM::Halt::Step || cpu_.instructions() >= stretch_end) {
        break;
      }
      const std::uint64_t at = cpu_.instructions();
      if (h == CortexM::Halt::Breakpoint) {
        const std::uint32_t pc = cpu_.pc() & ~1U;
        if (at < here) {
          last = Hit{at, h, pc};
        }
        // On past it, as a forward continue would.
        cpu_.resume_over_breakpoint();
      } else if (h == CortexM::Halt::Watch && at > 0 && at - 1 < here) {
        last = Hit{at - 1, h, cpu_.watch_hit()};
      }
    }
    if (last) {
      history_.go_to(last->count);
      // A breakpoint on a handler's entry has the count of the code it
      // interrupted: on to the entry.
      if (last->kind == CortexM::Halt::Breakpoint &&
          (cpu_.pc() & ~1U) != last->address) {
        (void)history_.replay_to(last->count + 1, true);
      }
      StopEvent stop = stop_for(last->kind);
      if (last->kind == CortexM::Halt::Watch) {
        stop.address = last->address;
      }
      return stop;
    }
    if (k == 0) {
      history_.go_to(history_.start_count());
      StopEvent stop = stop_for(CortexM::Halt::Step);
      stop.cause = StopEvent::Cause::HistoryStart;
      return stop;
    }
    if (halt_requested()) {
      history_.go_to(history_.snapshot_count(k));
      StopEvent stop = stop_for(CortexM::Halt::Step);
      stop.signal = kSigInt;
      return stop;
    }
    stretch_end = history_.snapshot_count(k);
    k = history_.snapshot_before(stretch_end, false);
    if (history_.snapshot_count(k) >= stretch_end) {
      k = 0;
    }
  }
}

std::string ImageTarget::time_travel_monitor(const std::vector<std::string> &w,
                                             bool &handled) {
  handled =
      !w.empty() && (w[0] == "snapshot" || w[0] == "restore" || w[0] == "goto");
  if (!handled) {
    return "";
  }
  if (w.size() != 2) {
    return w[0] +
           (w[0] == "goto" ? " TIME (bench time: 2.5s, 250ms)\n" : " NAME\n");
  }
  if (end_) {
    return "the run is over\n";
  }
  try {
    record_history();
    if (w[0] == "snapshot") {
      named_[w[1]] = save_bench(bench_, cpu_);
      return "snapshot " + w[1] + " at " + where(cpu_) + "\n";
    }
    if (w[0] == "restore") {
      const auto it = named_.find(w[1]);
      if (it == named_.end()) {
        std::string names;
        for (const auto &[name, s] : named_) {
          names += " " + name;
        }
        return "no snapshot " + w[1] +
               (names.empty() ? std::string(" (none taken)\n")
                              : " (snapshots:" + names + ")\n");
      }
      restore_bench(bench_, cpu_, it->second);
      // The history starts again here: what it held may be another branch.
      history_.start();
      cpu_.catch_up();
      return "restored " + w[1] + ": " + where(cpu_) +
             " (the history before it is forgotten)\n";
    }
    Time t = 0;
    try {
      t = parse_duration(w[1]);
    } catch (const std::exception &e) {
      return std::string("goto: ") + e.what() + "\n";
    }
    history_.go_to_time(t);
    cpu_.catch_up();
    return "at " + where(cpu_) + "\n";
  } catch (const RunEnded &e) {
    const StopEvent stop = ended(e);
    return stop.message;
  } catch (const std::exception &e) {
    return std::string("cannot: ") + e.what() + "\n";
  }
}

} // namespace sim::gdb
