/*
 * Passes data between two threads through queues, latest-value slots and sliding windows guarded
 * by one mutex. Commands queue one way, with a condition variable to wake the waiting thread. The
 * other way, a publish overwrites the status and perhaps the panel, raising a version number, and
 * appends samples and serial bytes to bounded windows. Positions in the streams are absolute: a
 * base counts what has left the front, so a page's cursor keeps its meaning while the window
 * slides. Reading compares the cursor with the versions and bases, returns the difference and
 * moves the cursor on.
 */
#include "bench_link.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <unistd.h>

namespace sim::web {

BenchLink::BenchLink() {
  std::error_code ec;
  const std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  std::string path =
      (ec ? std::filesystem::path("/tmp") : dir) / "veltrano-serial-XXXXXX";
  // mkstemp writes the name it chose over the X's, so `path` names the real file afterwards.
  const int fd = ::mkstemp(path.data());
  if (fd < 0) {
    return;
  }
  spill_ = ::fdopen(fd, "w");
  // A failed fdopen does not take over the descriptor, so it is closed here. With spill_ left
  // null, the serial window goes on working without a file.
  if (spill_ == nullptr) {
    ::close(fd);
    std::filesystem::remove(path, ec);
    return;
  }
  spill_path_ = path;
}

BenchLink::~BenchLink() {
  if (spill_ != nullptr) {
    std::fclose(spill_);
    std::error_code ec;
    std::filesystem::remove(spill_path_, ec);
  }
}

bool BenchLink::push_command(const Command &command) {
  {
    const std::lock_guard lock(mutex_);
    if (commands_.size() >= kQueueLimit) {
      return false;
    }
    commands_.push_back(command);
  }
  // Notified after the lock is released, so the woken thread does not run straight into a held
  // mutex.
  command_ready_.notify_one();
  return true;
}

void BenchLink::take_commands(std::vector<Command> &out) {
  const std::lock_guard lock(mutex_);
  out.assign(commands_.begin(), commands_.end());
  commands_.clear();
}

void BenchLink::wait_for_command(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The predicate is tested under the lock before sleeping, so a command pushed earlier returns at
  // once and a spurious wake-up goes back to waiting.
  command_ready_.wait_for(lock, timeout, [this] { return !commands_.empty(); });
}

void BenchLink::publish(const BenchStatus &status, const PanelPicture *panel,
                        std::vector<Sample> &samples, std::string &serial) {
  const std::lock_guard lock(mutex_);
  status_ = status;
  ++status_version_;
  if (panel != nullptr) {
    panel_ = *panel;
    ++panel_version_;
  }
  samples_.insert(samples_.end(), samples.begin(), samples.end());
  // Raising the base by one per sample dropped keeps base plus size, the stream's end, in step
  // with the samples published.
  while (samples_.size() > kSampleLimit) {
    samples_.pop_front();
    ++samples_base_;
  }
  samples.clear();
  if (!serial.empty()) {
    if (spill_ != nullptr) {
      // A short write loses the download's tail, never the page's view.
      (void)std::fwrite(serial.data(), 1, serial.size(), spill_);
    }
    serial_window_ += serial;
    if (serial_window_.size() > kSerialWindow) {
      // With 262,100 bytes held and 100 more arriving, 262,200 exceeds the 262,144 limit: 56 go
      // from the front and the base rises by 56.
      const std::size_t drop = serial_window_.size() - kSerialWindow;
      serial_window_.erase(0, drop);
      serial_base_ += drop;
    }
    serial.clear();
  }
}

void BenchLink::publish_logic(LogicCapture capture) {
  // Built before locking, so the capture's contents are not moved into place under the mutex;
  // readers then share one immutable object.
  auto shared = std::make_shared<const LogicCapture>(std::move(capture));
  const std::lock_guard lock(mutex_);
  logic_ = std::move(shared);
  ++logic_version_;
}

std::shared_ptr<const LogicCapture> BenchLink::last_logic() const {
  const std::lock_guard lock(mutex_);
  return logic_;
}

void BenchLink::drop_samples() {
  const std::lock_guard lock(mutex_);
  // The base jumps to the stream's end, so indices never run backwards and older cursors are
  // pulled forward at their next read.
  samples_base_ += samples_.size();
  samples_.clear();
}

Cursor BenchLink::new_cursor() const {
  const std::lock_guard lock(mutex_);
  Cursor c;
  // A capture taken before the page came is not sent to it.
  c.logic_version = logic_version_;
  const std::uint64_t samples_end = samples_base_ + samples_.size();
  // With base 500 and 3,000 samples held, the end is 3,500 and the page starts at 2,500; with
  // fewer than kSampleHistory it starts at the base.
  c.sample_index =
      samples_end - std::min<std::uint64_t>(samples_.size(), kSampleHistory);
  const std::uint64_t serial_end = serial_base_ + serial_window_.size();
  c.serial_offset = serial_end - std::min<std::uint64_t>(serial_window_.size(),
                                                         kSerialHistory);
  return c;
}

Update BenchLink::read(Cursor &cursor, std::size_t max_serial) const {
  const std::lock_guard lock(mutex_);
  Update u;
  if (cursor.status_version != status_version_) {
    u.status = status_;
    cursor.status_version = status_version_;
  }
  if (cursor.panel_version != panel_version_) {
    u.panel = panel_;
    cursor.panel_version = panel_version_;
  }
  if (cursor.logic_version != logic_version_) {
    u.logic = logic_;
    cursor.logic_version = logic_version_;
  }
  // Samples that left the window are passed over silently, unlike serial bytes, whose loss is
  // counted below.
  cursor.sample_index = std::max(cursor.sample_index, samples_base_);
  for (std::uint64_t i = cursor.sample_index - samples_base_;
       i < samples_.size(); ++i) {
    u.samples.push_back(samples_[i]);
  }
  cursor.sample_index = samples_base_ + samples_.size();
  if (cursor.serial_offset < serial_base_) {
    u.serial_skipped = serial_base_ - cursor.serial_offset;
    cursor.serial_offset = serial_base_;
  }
  const std::size_t from = cursor.serial_offset - serial_base_;
  u.serial = serial_window_.substr(from, max_serial);
  // Advances only by what was returned, so bytes beyond max_serial wait for the next read.
  cursor.serial_offset += u.serial.size();
  return u;
}

std::string BenchLink::serial_log_path() const {
  const std::lock_guard lock(mutex_);
  if (spill_ == nullptr || std::fflush(spill_) != 0) {
    return {};
  }
  return spill_path_;
}

std::string BenchLink::recent_serial() const {
  const std::lock_guard lock(mutex_);
  return serial_window_;
}

std::size_t BenchLink::serial_held() const {
  const std::lock_guard lock(mutex_);
  return serial_window_.capacity();
}

std::uint64_t BenchLink::serial_total() const {
  const std::lock_guard lock(mutex_);
  return serial_base_ + serial_window_.size();
}

} // namespace sim::web
