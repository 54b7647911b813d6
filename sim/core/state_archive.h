// One pass over an object's state that either saves it into a byte buffer
// or restores it from one: each model lists its fields once, in one
// function, and the same list serves both ways.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace sim {

class StateArchive {
public:
  enum class Mode { Save, Restore };

  // Saving: appends to `bytes`.
  explicit StateArchive(std::vector<std::uint8_t> &bytes)
      : mode_(Mode::Save), out_(&bytes) {}
  // Restoring: reads `bytes` from the start.
  explicit StateArchive(const std::vector<std::uint8_t> &bytes, Mode)
      : mode_(Mode::Restore), in_(&bytes) {}

  bool saving() const {
    return mode_ == Mode::Save;
  }
  bool restoring() const {
    return mode_ == Mode::Restore;
  }
  // Everything was read back: the restore used the snapshot's whole state.
  bool at_end() const {
    return in_ == nullptr || read_ == in_->size();
  }

  template <typename... T> void operator()(T &...fields) {
    (field(fields), ...);
  }

  // A count that the restoring side must find equal (the same set of
  // objects on both sides).
  void check(std::size_t expected, const char *what) {
    std::uint64_t n = expected;
    raw(&n, sizeof n);
    if (restoring() && n != expected) {
      throw std::runtime_error(std::string("snapshot does not fit: ") + what);
    }
  }

  void raw(void *p, std::size_t n) {
    if (saving()) {
      const auto *b = static_cast<const std::uint8_t *>(p);
      out_->insert(out_->end(), b, b + n);
      return;
    }
    if (read_ + n > in_->size()) {
      throw std::runtime_error("snapshot truncated");
    }
    std::memcpy(p, in_->data() + read_, n);
    read_ += n;
  }

private:
  template <typename T> void field(T &v) {
    if constexpr (std::is_trivially_copyable_v<T>) {
      raw(&v, sizeof v);
    } else if constexpr (requires { v.archive_state(*this); }) {
      v.archive_state(*this);
    } else {
      container(v);
    }
  }

  template <typename T, std::size_t N> void field(std::array<T, N> &a) {
    if constexpr (std::is_trivially_copyable_v<T>) {
      raw(a.data(), sizeof a);
    } else {
      for (T &e : a) {
        field(e);
      }
    }
  }

  template <typename T> void field(std::optional<T> &o) {
    bool has = o.has_value();
    raw(&has, sizeof has);
    if (restoring()) {
      if (has) {
        o.emplace();
      } else {
        o.reset();
      }
    }
    if (has) {
      field(*o);
    }
  }

  template <typename A, typename B> void field(std::pair<A, B> &p) {
    field(p.first);
    field(p.second);
  }

  template <typename C> void container(C &c) {
    std::uint64_t n = c.size();
    raw(&n, sizeof n);
    if (restoring()) {
      c.resize(static_cast<std::size_t>(n));
    }
    using V = typename C::value_type;
    if constexpr (std::is_trivially_copyable_v<V> &&
                  (std::is_same_v<C, std::vector<V>> ||
                   std::is_same_v<C, std::basic_string<V>>)) {
      if (n != 0) {
        raw(c.data(), static_cast<std::size_t>(n) * sizeof(V));
      }
    } else {
      for (auto &e : c) {
        field(e);
      }
    }
  }

  Mode mode_;
  std::vector<std::uint8_t> *out_ = nullptr;
  const std::vector<std::uint8_t> *in_ = nullptr;
  std::size_t read_ = 0;
};

} // namespace sim
