// The recorded history of an image run: snapshots every period, the
// inputs journaled, and going to a count or a time by restore and replay.
#include "cpu/execution_history.h"

#include <algorithm>
#include <memory>

namespace sim {

ExecutionHistory::ExecutionHistory(Bench &bench, CortexM &cpu, Time period,
                                   std::size_t budget)
    : bench_(bench), cpu_(cpu), period_(period), budget_(budget) {}

// take_snapshot calls back here when the history is stale. That cannot loop, because an emptied
// list makes stale() false.
void ExecutionHistory::start() {
  snapshots_.clear();
  bytes_ = 0;
  inputs_.clear();
  applied_ = 0;
  reached_ = cpu_.instructions();
  resets_ = cpu_.resets();
  take_snapshot();
}

void ExecutionHistory::stop() {
  snapshots_.clear();
  bytes_ = 0;
  // clear() alone keeps the capacity, so the vector's storage is given back explicitly.
  snapshots_.shrink_to_fit();
  inputs_.clear();
  applied_ = 0;
}

std::uint64_t ExecutionHistory::start_count() const {
  return snapshots_.empty() ? cpu_.instructions()
                            : snapshots_.front().state.instructions;
}

// Only at the front of the history: after going back, the count is below reached_ and the stretch
// already has its snapshots. With a period of 100 ms and the latest snapshot at 250 ms, the next
// is due from 350 ms.
bool ExecutionHistory::snapshot_due() const {
  return recording() && cpu_.instructions() >= reached_ &&
         cpu_.core_time() >= snapshots_.back().core_time + period_;
}

void ExecutionHistory::take_snapshot() {
  if (stale()) {
    start(); // a reset: the history starts again here
    return;
  }
  note_position();
  if (!snapshots_.empty() &&
      snapshots_.back().state.instructions >= cpu_.instructions()) {
    return; // on the recorded stretch: already held
  }
  // The number of inputs already applied is stored too, so that restore knows where the journal
  // resumes.
  snapshots_.push_back({save_bench(bench_, cpu_), cpu_.core_time(), applied_});
  bytes_ += snapshots_.back().state.state.capacity();
  if (bytes_ > budget_) {
    thin_out();
  }
}

void ExecutionHistory::pin_state() {
  if (!recording() || stale()) {
    return;
  }
  note_position();
  auto state = std::make_shared<BenchSnapshot>();
  inputs_.push_back({cpu_.instructions(), cpu_.core_time(), [this, state] {
                       const std::size_t at = applied_;
                       restore_bench(bench_, cpu_, *state);
                       applied_ = at + 1;
                     }});
  applied_ = inputs_.size();
  *state = save_bench(bench_, cpu_);
  // Counts the new input as applied, so restoring this snapshot does not replay it. The last field
  // marks it pinned, which keeps it through thin_out.
  snapshots_.push_back({*state, cpu_.core_time(), applied_, true});
  bytes_ += 2 * state->state.capacity();
}

void ExecutionHistory::thin_out() {
  // The first (the start of the history) and the newer half stay.
  const std::size_t older = snapshots_.size() / 2;
  // With ten unpinned snapshots, older is 5: 0, 2, 4 and 5 to 9 stay, 1 and 3 go. One pass may not
  // get under the budget; the next snapshot taken over it thins again.
  std::vector<Saved> kept;
  kept.reserve(snapshots_.size());
  for (std::size_t i = 0; i < snapshots_.size(); ++i) {
    if (i == 0 || i >= older || i % 2 == 0 || snapshots_[i].pinned) {
      kept.push_back(std::move(snapshots_[i]));
    } else {
      bytes_ -= snapshots_[i].state.state.capacity();
    }
  }
  snapshots_ = std::move(kept);
}

void ExecutionHistory::note_position() {
  reached_ = std::max(reached_, cpu_.instructions());
}

// Makes the present the end of the history. Inputs not yet applied go, with every snapshot past
// this count or holding one of those inputs; the second test matters for snapshots at this very
// count. The first snapshot stays whatever happens, so recording() remains true.
void ExecutionHistory::drop_after_here() {
  const std::uint64_t here = cpu_.instructions();
  inputs_.resize(applied_);
  while (snapshots_.size() > 1 &&
         (snapshots_.back().state.instructions > here ||
          snapshots_.back().inputs > applied_)) {
    bytes_ -= snapshots_.back().state.state.capacity();
    snapshots_.pop_back();
  }
  reached_ = here;
  for (OutputFile *out : bench_.outputs()) {
    (void)out->drop_after_position();
  }
}

bool ExecutionHistory::input(std::function<void()> apply) {
  // The count alone is not enough: at the front, inputs journaled at this same count may still be
  // waiting, and a new one made before them changes what follows.
  const bool forks = recording() && (cpu_.instructions() < reached_ ||
                                     applied_ < inputs_.size());
  if (forks) {
    drop_after_here();
  }
  // Called before it is moved into the journal, since the moved-from function could no longer be
  // relied on.
  apply();
  if (recording()) {
    inputs_.push_back(
        {cpu_.instructions(), cpu_.core_time(), std::move(apply)});
    applied_ = inputs_.size();
  }
  return forks;
}

std::size_t ExecutionHistory::snapshot_before(std::uint64_t count,
                                              bool at_too) const {
  // Snapshots are in order of count, so the last match is the latest. With counts 0, 500 and 900,
  // asking for 500 gives index 1 with at_too and 0 without.
  std::size_t best = 0;
  for (std::size_t i = 0; i < snapshots_.size(); ++i) {
    const std::uint64_t c = snapshots_[i].state.instructions;
    if (c < count || (at_too && c == count)) {
      best = i;
    }
  }
  return best;
}

void ExecutionHistory::restore(std::size_t index) {
  const Saved &s = snapshots_[index];
  restore_bench(bench_, cpu_, s.state);
  // reached_ is left alone: the stretch ahead is still recorded, and its inputs from here on are
  // to be replayed.
  applied_ = s.inputs;
}

std::optional<std::uint64_t> ExecutionHistory::next_input() const {
  if (applied_ < inputs_.size()) {
    return inputs_[applied_].count;
  }
  return std::nullopt;
}

void ExecutionHistory::apply_inputs_due() {
  // Tests for at or past the count, because the core can stop a few instructions beyond it, and
  // the input must still be applied.
  while (applied_ < inputs_.size() &&
         inputs_[applied_].count <= cpu_.instructions()) {
    inputs_[applied_].apply();
    ++applied_;
  }
}

CortexM::Halt ExecutionHistory::replay_to(std::uint64_t count,
                                          bool stop_at_breaks) {
  apply_inputs_due();
  for (;;) {
    // Runs in legs from input to input: for count 1000 with an input at 700, first to 700, where
    // it is applied, then to 1000. With none left, the leg goes straight to count.
    const std::uint64_t next = std::min(count, next_input().value_or(count));
    const CortexM::Halt h = cpu_.run_to(next, stop_at_breaks);
    note_position();
    // A breakpoint or other halt goes to the caller before the inputs due at this point are
    // applied.
    if (h != CortexM::Halt::Step) {
      return h;
    }
    apply_inputs_due();
    if (cpu_.instructions() >= count) {
      return CortexM::Halt::Step;
    }
  }
}

void ExecutionHistory::record_to(std::uint64_t count) {
  for (;;) {
    if (snapshot_due()) {
      take_snapshot();
    }
    if (cpu_.instructions() >= count) {
      return;
    }
    // At the front the run is cut when the next snapshot falls due. On the recorded stretch there
    // is no time limit, since its snapshots exist. Recording must have been started, as back()
    // needs a snapshot.
    const bool at_front = cpu_.instructions() >= reached_;
    (void)cpu_.run_to(count, false,
                      at_front ? snapshots_.back().core_time + period_
                               : kNever);
    note_position();
  }
}

void ExecutionHistory::go_to(std::uint64_t count) {
  // Clamped, so this never extends the history; a count ahead of the core is reached by replaying
  // from here without a restore.
  count = std::min(count, reached_);
  if (count < cpu_.instructions() ||
      (count == cpu_.instructions() && applied_ < inputs_.size() &&
       inputs_[applied_].count == count)) {
    restore(snapshot_before(count, true));
  }
  (void)replay_to(count, false);
}

void ExecutionHistory::go_to_time(Time t) {
  if (t < cpu_.core_time()) {
    // Picks the latest snapshot at or before `t`. A time before the history started falls back to
    // the first one.
    std::size_t best = 0;
    for (std::size_t i = 0; i < snapshots_.size(); ++i) {
      if (snapshots_[i].core_time <= t) {
        best = i;
      }
    }
    restore(best);
  }
  // The inputs made before `t`, then to `t` itself, in steps that keep
  // the snapshots coming past the recorded stretch.
  for (;;) {
    apply_inputs_due();
    if (applied_ < inputs_.size() && inputs_[applied_].core_time < t) {
      (void)replay_to(inputs_[applied_].count, false);
      continue;
    }
    // Steps of at most one period: from 120 ms to 350 ms with a period of 100 ms, the core stops
    // at 220, 320 and 350, and a snapshot can be taken at each stop.
    const Time step_end = std::min(t, cpu_.core_time() + period_);
    (void)cpu_.run_until(step_end);
    note_position();
    if (snapshot_due()) {
      take_snapshot();
    }
    if (cpu_.core_time() >= t) {
      return;
    }
  }
}

// Wider than bytes_, which is held against the budget: this adds the snapshot records themselves
// and the journal's reserved storage.
std::size_t ExecutionHistory::bytes() const {
  std::size_t n = 0;
  for (const Saved &s : snapshots_) {
    n += sizeof s + s.state.state.capacity();
  }
  return n + inputs_.capacity() * sizeof(Input);
}

} // namespace sim
