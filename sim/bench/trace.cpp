#include "trace.h"

#include "core/state_archive.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>

namespace sim {
namespace {

// Room for the signals declared after open() (handlers first taken), so
// that the header written at the end still fits before the changes.
constexpr long kLateRoom = 16 * 1024;
// "$comment" and "$end" around the header's padding.
constexpr std::size_t kPaddingFrame = 14;

// "000" to "999", four bytes apart.
constexpr std::array<char, 4000> kTriples = [] {
  std::array<char, 4000> t{};
  for (int i = 0; i < 1000; ++i) {
    t[4 * i] = static_cast<char>('0' + i / 100);
    t[4 * i + 1] = static_cast<char>('0' + i / 10 % 10);
    t[4 * i + 2] = static_cast<char>('0' + i % 10);
  }
  return t;
}();

void append_number(std::string &to, std::uint64_t n) {
  char digits[24];
  const auto r = std::to_chars(digits, digits + sizeof digits, n);
  to.append(digits, r.ptr);
}

} // namespace

VcdTrace::VcdTrace() : slots_(kSlots) {}

VcdTrace::~VcdTrace() {
  // A run that never reached its end still leaves a whole trace.
  close(last_stamp_ == ~Time{0} ? 0 : last_stamp_);
}

int VcdTrace::add_signal(const std::string &scope, const std::string &name,
                         unsigned width, std::uint64_t initial) {
  std::string code;
  int n = static_cast<int>(signals_.size());
  do {
    code.push_back(static_cast<char>('!' + n % 94));
    n /= 94;
  } while (n > 0);
  signals_.push_back(
      {scope, name, code, width, initial, initial, initial, initial, 0, true});
  signals_.back().chosen = is_chosen(signals_.back());
  return static_cast<int>(signals_.size()) - 1;
}

bool VcdTrace::is_chosen(const Signal &s) const {
  const bool vector = s.width > 1;
  if (chosen_.empty()) {
    return !vector;
  }
  return std::any_of(chosen_.begin(), chosen_.end(), [&](const std::string &c) {
    return c == s.name || c == s.scope + "." + s.name ||
           (c == s.scope && !vector);
  });
}

bool VcdTrace::writes(const std::string &scope_name) const {
  const auto s =
      std::find_if(signals_.begin(), signals_.end(), [&](const Signal &x) {
        return x.scope + "." + x.name == scope_name;
      });
  return s != signals_.end() && is_chosen(*s);
}

bool VcdTrace::knows(const std::string &name) const {
  return std::any_of(signals_.begin(), signals_.end(), [&](const Signal &s) {
    return name == s.name || name == s.scope || name == s.scope + "." + s.name;
  });
}

std::string VcdTrace::known_names() const {
  std::string all;
  for (const Signal &s : signals_) {
    all += (all.empty() ? "" : ", ") + s.scope + "." + s.name;
  }
  return all;
}

std::vector<std::string> VcdTrace::signal_names() const {
  std::vector<std::string> names(signals_.size());
  std::transform(signals_.begin(), signals_.end(), names.begin(),
                 [](const Signal &s) { return s.scope + "." + s.name; });
  return names;
}

int VcdTrace::signal_id(const std::string &scope,
                        const std::string &name) const {
  for (std::size_t i = 0; i < signals_.size(); ++i) {
    if (signals_[i].scope == scope && signals_[i].name == name) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

bool VcdTrace::open(const std::string &path) {
  if (!out_.open(path, false, true)) {
    return false;
  }
  for (Signal &sig : signals_) {
    sig.chosen = is_chosen(sig);
  }
  header_room_ = static_cast<long>(header(0).size()) + kLateRoom;
  in_place_ = path != "-" && fseeko(out_.stream(), header_room_, SEEK_SET) == 0;
  if (in_place_) {
    // Written a megabyte at a time: no copy through the stream's buffer.
    std::setvbuf(out_.stream(), nullptr, _IONBF, 0);
  }
  if (!in_place_) {
    scratch_.on_failure(
        [this](const std::string &) { out_.fail(scratch_.error_number()); });
    if (!scratch_.open_scratch("the scratch copy of " + out_.name())) {
      (void)out_.close();
      out_.fail(errno);
      return false;
    }
  }
  buffer_.resize(kBufferSize);
  used_ = 0;
  first_slot_ = 0;
  next_ = 0;
  last_stamp_ = from_;
  closed_ = false;
  return true;
}

std::string VcdTrace::header(std::size_t room) const {
  std::string h = "$date simulated bench $end\n$version veltrano-sim $end\n"
                  "$timescale 1ns $end\n$scope module bench $end\n";
  std::map<std::string, std::vector<const Signal *>> by_scope;
  for (const Signal &s : signals_) {
    if (s.chosen) {
      by_scope[s.scope].push_back(&s);
    }
  }
  for (const auto &[scope, list] : by_scope) {
    h += "$scope module " + scope + " $end\n";
    for (const Signal *s : list) {
      h += "$var wire " + std::to_string(s->width) + " " + s->code + " " +
           s->name + " $end\n";
    }
    h += "$upscope $end\n";
  }
  h += "$upscope $end\n";
  std::string tail = "$enddefinitions $end\n#";
  append_number(tail, from_);
  tail += "\n$dumpvars\n";
  for (const Signal &s : signals_) {
    if (!s.chosen) {
      continue;
    }
    if (s.width == 1) {
      tail += (s.at_from != 0 ? '1' : '0') + s.code + "\n";
      continue;
    }
    tail += 'b';
    for (int b = static_cast<int>(s.width) - 1; b >= 0; --b) {
      tail += ((s.at_from >> b) & 1U) != 0 ? '1' : '0';
    }
    tail += " " + s.code + "\n";
  }
  tail += "$end\n";
  // The padding that fills the room kept before the changes.
  const std::size_t bare = h.size() + tail.size();
  if (room >= bare + kPaddingFrame) {
    h += "$comment" + std::string(room - bare - kPaddingFrame + 1, ' ') +
         "$end\n";
  }
  return h + tail;
}

// The hot paths, with what they call inlined.
[[gnu::flatten]] void VcdTrace::change(int id, std::uint64_t value, Time when) {
  if (!out_.is_open()) {
    signals_[static_cast<std::size_t>(id)].value = value;
    signals_[static_cast<std::size_t>(id)].shown = value;
    return;
  }
  // What is not written needs no holding: the values at the window's
  // start are those of written signals only.
  if (!signals_[static_cast<std::size_t>(id)].chosen || when > to_) {
    return;
  }
  hold(std::max(when, next_), value, id);
  // The clock is asked every few changes: writing out later is harmless.
  if (now_ && (++changes_ & 15U) != 0) {
    return;
  }
  const Time now = now_ ? now_() : when;
  if (now >= kHold && ((now - kHold) >> kSlotShift) > first_slot_) {
    write_out(now - kHold);
  }
}

inline void VcdTrace::hold(Time when, std::uint64_t value, int id) {
  Signal &sig = signals_[static_cast<std::size_t>(id)];
  sig.latest = std::max(sig.latest, when);
  const std::uint64_t slot = when >> kSlotShift;
  if (slot - first_slot_ >= kSlots) {
    far_.push_back({when, value, id, kNone});
    far_first_ = std::min(far_first_, slot);
    return;
  }
  std::uint32_t node = free_;
  if (node != kNone) {
    free_ = pool_[node].next;
    pool_[node] = {when, value, id, kNone};
  } else {
    node = static_cast<std::uint32_t>(pool_.size());
    pool_.push_back({when, value, id, kNone});
  }
  link(slots_[slot % kSlots], node);
  ++held_;
}

// After the slot's changes at the same time or before: most come in order.
inline void VcdTrace::link(Slot &slot, std::uint32_t node) {
  const Time when = pool_[node].when;
  if (slot.tail == kNone) {
    slot.head = slot.tail = node;
    return;
  }
  if (pool_[slot.tail].when <= when) {
    pool_[slot.tail].next = node;
    slot.tail = node;
    return;
  }
  if (pool_[slot.head].when > when) {
    pool_[node].next = slot.head;
    slot.head = node;
    return;
  }
  std::uint32_t at = slot.head;
  while (pool_[pool_[at].next].when <= when) {
    at = pool_[at].next;
  }
  pool_[node].next = pool_[at].next;
  pool_[at].next = node;
}

// The far changes that now fall within the ring, into slots that have just
// entered it (empty, or filled by this alone: the order stays the calls').
void VcdTrace::take_far() {
  std::vector<Held> later;
  far_first_ = ~std::uint64_t{0};
  for (const Held &h : far_) {
    const std::uint64_t slot = h.when >> kSlotShift;
    if (slot - first_slot_ < kSlots) {
      hold(h.when, h.value, h.id);
    } else {
      later.push_back(h);
      far_first_ = std::min(far_first_, slot);
    }
  }
  far_.swap(later);
}

void VcdTrace::forget_after(int id, Time when) {
  if (!out_.is_open()) {
    return;
  }
  Signal &sig = signals_[static_cast<std::size_t>(id)];
  if (sig.latest <= when) {
    return;
  }
  const std::uint64_t first = std::max(first_slot_, when >> kSlotShift);
  const std::uint64_t last =
      std::min(sig.latest >> kSlotShift, first_slot_ + kSlots - 1);
  for (std::uint64_t s = first; s <= last; ++s) {
    Slot &slot = slots_[s % kSlots];
    std::uint32_t kept = kNone;
    std::uint32_t at = slot.head;
    slot.head = slot.tail = kNone;
    while (at != kNone) {
      const std::uint32_t next = pool_[at].next;
      if (pool_[at].id == id && pool_[at].when > when) {
        pool_[at].next = free_;
        free_ = at;
        --held_;
      } else {
        pool_[at].next = kNone;
        (kept == kNone ? slot.head : pool_[kept].next) = at;
        slot.tail = kept = at;
      }
      at = next;
    }
  }
  std::erase_if(far_,
                [&](const Held &h) { return h.id == id && h.when > when; });
  sig.latest = when;
}

// The slots wholly before `until`'s, in time order.
void VcdTrace::write_out(Time until) {
  const std::uint64_t end = until >> kSlotShift;
  while (first_slot_ < end) {
    if (held_ == 0) {
      // Nothing to write before the first far change.
      first_slot_ = std::max(first_slot_, std::min(end, far_first_));
      if (far_first_ - first_slot_ < kSlots) {
        take_far();
      }
      if (first_slot_ >= end) {
        break;
      }
    }
    Slot &slot = slots_[first_slot_ % kSlots];
    if (slot.head != kNone) {
      write_slot(slot, kNever);
    }
    ++first_slot_;
    if (far_first_ - first_slot_ < kSlots) {
      take_far();
    }
  }
  next_ = first_slot_ << kSlotShift;
}

// Writes the slot's changes up to `until`; the later ones stay.
[[gnu::flatten]] void VcdTrace::write_slot(Slot &slot, Time until) {
  std::uint32_t at = slot.head;
  while (at != kNone && pool_[at].when <= until) {
    const std::uint32_t next = pool_[at].next;
    // An instant lies in one slot; most have one change.
    const bool more = next != kNone && pool_[next].when == pool_[at].when;
    if (more || !touched_.empty()) {
      apply(pool_[at]);
      if (!more) {
        end_instant();
      }
    } else {
      apply_alone(pool_[at]);
    }
    pool_[at].next = free_;
    free_ = at;
    --held_;
    at = next;
  }
  slot.head = at;
  if (at == kNone) {
    slot.tail = kNone;
  }
}

void VcdTrace::clear_held() {
  slots_.assign(kSlots, Slot{});
  pool_.clear();
  free_ = kNone;
  far_.clear();
  far_first_ = ~std::uint64_t{0};
  held_ = 0;
}

void VcdTrace::apply(const Held &h) {
  instant_ = h.when;
  Signal &sig = signals_[static_cast<std::size_t>(h.id)];
  if (!sig.touched) {
    sig.touched = true;
    touched_.push_back(h.id);
  }
  sig.value = h.value;
}

// The only change of its instant.
void VcdTrace::apply_alone(const Held &h) {
  Signal &sig = signals_[static_cast<std::size_t>(h.id)];
  sig.value = h.value;
  if (h.value == sig.shown) {
    return;
  }
  if (!window_opened_ && h.when >= from_) {
    open_window();
  }
  sig.shown = h.value;
  if (window_opened_ && h.when <= to_) {
    write_change(h.when, sig, h.value);
  }
}

// Of an instant's changes, the last of each signal counts; within the
// window, those that leave it at another value than before are written.
void VcdTrace::end_instant() {
  for (const int id : touched_) {
    Signal &sig = signals_[static_cast<std::size_t>(id)];
    sig.touched = false;
    if (sig.value == sig.shown) {
      continue;
    }
    if (!window_opened_ && instant_ >= from_) {
      open_window();
    }
    sig.shown = sig.value;
    if (window_opened_ && instant_ <= to_) {
      write_change(instant_, sig, sig.value);
    }
  }
  touched_.clear();
}

void VcdTrace::open_window() {
  window_opened_ = true;
  for (Signal &sig : signals_) {
    sig.at_from = sig.shown;
  }
}

void VcdTrace::stamp(Time when) {
  if (when == last_stamp_) {
    return;
  }
  if (used_ + kStampRoom > buffer_.size()) {
    drain();
  }
  used_ = static_cast<std::size_t>(put_stamp(buffer_.data() + used_, when) -
                                   buffer_.data());
}

// The change, after its instant's time stamp if that is not written yet:
// one check of the room for both.
void VcdTrace::write_change(Time when, const Signal &s, std::uint64_t value) {
  if (tap_) {
    tap_(static_cast<int>(&s - signals_.data()), value, when);
  }
  if (used_ + kStampRoom + s.width + s.code.size() + 4 > buffer_.size()) {
    drain();
  }
  char *p = buffer_.data() + used_;
  if (when != last_stamp_) {
    p = put_stamp(p, when);
  }
  if (s.width == 1) {
    *p++ = value != 0 ? '1' : '0';
  } else {
    *p++ = 'b';
    for (int b = static_cast<int>(s.width) - 1; b >= 0; --b) {
      *p++ = ((value >> b) & 1U) != 0 ? '1' : '0';
    }
    *p++ = ' ';
  }
  if (s.code.size() == 1) {
    *p++ = s.code[0];
  } else {
    std::memcpy(p, s.code.data(), s.code.size());
    p += s.code.size();
  }
  *p++ = '\n';
  used_ = static_cast<std::size_t>(p - buffer_.data());
}

// "#when\n" at `p`, which has kStampRoom bytes.
char *VcdTrace::put_stamp(char *p, Time when) {
  last_stamp_ = when;
  *p++ = '#';
  constexpr std::uint64_t kMillion = 1000000;
  if (when < kMillion) {
    p = std::to_chars(p, p + 24, when).ptr;
    *p++ = '\n';
    return p;
  }
  // Most stamps fall in the millisecond of the one before.
  std::uint64_t rest = when - stamp_base_;
  if (rest >= kMillion || millis_length_ == 0) {
    const std::uint64_t millis = when / kMillion;
    stamp_base_ = millis * kMillion;
    rest = when - stamp_base_;
    millis_length_ = static_cast<std::size_t>(
        std::to_chars(millis_digits_, millis_digits_ + 24, millis).ptr -
        millis_digits_);
  }
  // A fixed length copies without a call; the buffer has room.
  std::memcpy(p, millis_digits_, sizeof millis_digits_);
  p += millis_length_;
  // The last six digits, three at a time (four bytes copied, the fourth
  // overwritten).
  const std::uint64_t high = rest / 1000;
  std::memcpy(p, &kTriples[4 * high], 4);
  std::memcpy(p + 3, &kTriples[4 * (rest - high * 1000)], 4);
  p[6] = '\n';
  return p + 7;
}

[[gnu::noinline]] void VcdTrace::drain() {
  if (used_ > 0) {
    (void)(in_place_ ? out_ : scratch_).write(buffer_.data(), used_);
  }
  used_ = 0;
}

void VcdTrace::close(Time end) {
  if (!out_.is_open() || closed_) {
    return;
  }
  closed_ = true;
  // What was synthesised for after the end is not written.
  const Time last = std::max(from_, std::min(end, to_));
  if (last >= next_) {
    write_out(last);
    write_slot(slots_[first_slot_ % kSlots], last);
  }
  end_instant();
  if (!window_opened_) {
    open_window();
  }
  stamp(last);
  drain();
  if (in_place_) {
    finish_in_place();
  } else {
    finish_from_scratch();
  }
  (void)scratch_.close();
  (void)out_.close();
  clear_held();
}

// The header goes in the room kept for it, or, if signals declared late
// made it longer, the changes move down to make room.
void VcdTrace::finish_in_place() {
  std::FILE *f = out_.stream();
  if (f == nullptr || !out_.flush()) {
    return;
  }
  std::string h = header(static_cast<std::size_t>(header_room_));
  if (h.size() != static_cast<std::size_t>(header_room_)) {
    h = header(0);
    const off_t shift = static_cast<off_t>(h.size()) - header_room_;
    off_t at = ftello(f);
    std::vector<char> chunk(kBufferSize);
    while (at > header_room_ && !out_.failed()) {
      const std::size_t n = static_cast<std::size_t>(
          std::min<off_t>(at - header_room_, static_cast<off_t>(kBufferSize)));
      at -= static_cast<off_t>(n);
      errno = 0;
      if (fseeko(f, at, SEEK_SET) != 0 ||
          std::fread(chunk.data(), 1, n, f) != n ||
          fseeko(f, at + shift, SEEK_SET) != 0) {
        out_.fail(errno);
        return;
      }
      (void)out_.write(chunk.data(), n);
    }
  }
  errno = 0;
  if (fseeko(f, 0, SEEK_SET) != 0) {
    out_.fail(errno);
    return;
  }
  (void)out_.write(h);
}

void VcdTrace::finish_from_scratch() {
  (void)out_.write(header(0));
  std::FILE *body = scratch_.stream();
  if (body != nullptr && scratch_.flush()) {
    std::rewind(body);
    std::vector<char> chunk(kBufferSize);
    std::size_t n = 0;
    while ((n = std::fread(chunk.data(), 1, chunk.size(), body)) > 0 &&
           out_.write(chunk.data(), n)) {
    }
    if (std::ferror(body) != 0) {
      scratch_.fail(errno);
    }
  }
}

void VcdTrace::Signal::archive_state(StateArchive &a) {
  a(scope, name, code, width, initial, value, shown, at_from, latest, chosen,
    touched);
}

void VcdTrace::archive_state(StateArchive &a) {
  bool open = out_.is_open() && !closed_;
  a(open);
  if (!open) {
    return;
  }
  drain();
  a(signals_, slots_, pool_, free_, far_, far_first_, held_, first_slot_, next_,
    changes_, instant_, touched_, stamp_base_, millis_digits_, millis_length_,
    window_opened_, last_stamp_, out_, scratch_);
}

} // namespace sim
