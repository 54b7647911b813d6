// What passes between the bench's thread and the page server's: commands one
// way, the bench's latest state, its samples and the serial bytes the other.
// Every member is safe to call from either thread.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "logic_probe.h"
#include "web_protocol.h"

namespace sim::web {

// What a person sees of the bench now.
struct BenchStatus {
  double time_s = 0;
  int state = 0;
  std::uint8_t leds = 0;
  double speed_counts = 0;
  double duty = 0; // 0 to 1
  int direction = 0;
  bool paused = false;
  double factor = 1; // kUnpaced: as fast as the host runs
  int bounce = 0;
  // Power-ups since the bench started (the first is 1): bench time starts
  // again from 0 at each.
  std::uint64_t boot = 1;
  std::string motor; // the model, as --motor describes it
  double noise = 0;
  unsigned seed = 1;
  std::vector<std::string> faults; // model faults set from a page
  bool image_core = false;         // the flashed image, emulated
  std::string notice;              // why the last command was not carried out
  bool logic_waiting = false;      // a capture waits for its trigger
  bool running = true;
  std::string end_reason; // set when the run is over
  // The last press applied: the page's id and how long it took from the
  // page to the pin, in wall milliseconds (negative if unknown).
  std::uint64_t last_press_id = 0;
  double last_press_latency_ms = -1;
};

// The panel as the glass shows it: 128 x 64 dots, a row of 16 bytes per
// pixel row, the leftmost dot in the high bit.
struct PanelPicture {
  static constexpr int kWidth = 128;
  static constexpr int kHeight = 64;
  std::array<std::uint8_t, kWidth * kHeight / 8> dots{};
  std::uint8_t contrast = 0;
  std::array<std::string, 4> lines;
};

// Speed and duty at one bench instant.
struct Sample {
  double time_s;
  float speed_counts;
  float duty;
};

// Where one page has got to in the streams.
struct Cursor {
  std::uint64_t status_version = 0;
  std::uint64_t panel_version = 0;
  std::uint64_t sample_index = 0;
  std::uint64_t serial_offset = 0;
  std::uint64_t logic_version = 0;
};

// What one page has not seen yet.
struct Update {
  std::optional<BenchStatus> status;
  std::optional<PanelPicture> panel;
  std::vector<Sample> samples;
  std::string serial;
  std::uint64_t serial_skipped = 0; // bytes too old to send any more
  std::shared_ptr<const LogicCapture> logic;
  bool empty() const {
    return !status && !panel && samples.empty() && serial.empty() && !logic;
  }
};

class BenchLink {
public:
  static constexpr std::size_t kQueueLimit = 64;
  static constexpr std::size_t kSampleLimit = 8192;
  // Serial bytes kept for pages; the whole capture goes to a spill file.
  static constexpr std::size_t kSerialWindow = 256 * 1024;
  static constexpr std::size_t kSerialHistory = 64 * 1024;
  static constexpr std::size_t kSampleHistory = 1000;

  BenchLink();
  ~BenchLink();
  BenchLink(const BenchLink &) = delete;
  BenchLink &operator=(const BenchLink &) = delete;

  // Server side: false (and dropped) when the bench has kQueueLimit
  // commands still to apply.
  bool push_command(const Command &command);
  // Bench side: moves the waiting commands into `out`.
  void take_commands(std::vector<Command> &out);
  // Bench side: waits at most `timeout` for a command.
  void wait_for_command(std::chrono::milliseconds timeout);

  // Bench side: one update of everything; `panel` only when it changed.
  // Takes the samples and bytes (leaves them empty).
  void publish(const BenchStatus &status, const PanelPicture *panel,
               std::vector<Sample> &samples, std::string &serial);

  // Bench side: the bench powered up again; the samples of the run before
  // are no longer sent.
  void drop_samples();

  // Bench side: a logic capture, sent once to each page.
  void publish_logic(LogicCapture capture);
  // The last one (null before the first), for its VCD.
  std::shared_ptr<const LogicCapture> last_logic() const;

  // Server side: a new page starts with the last seconds of the streams.
  Cursor new_cursor() const;
  // What the page at `cursor` has not seen, at most `max_serial` bytes of
  // serial; advances the cursor.
  Update read(Cursor &cursor, std::size_t max_serial) const;
  // The file of every byte the terminal received since power-up, exactly
  // as sent, written up to now; empty when it could not be created.
  std::string serial_log_path() const;
  // The pages' window of the stream, what the download offers without the
  // file.
  std::string recent_serial() const;
  std::uint64_t serial_total() const;
  // Serial bytes held in memory: at most kSerialWindow, however long the
  // run.
  std::size_t serial_held() const;

private:
  mutable std::mutex mutex_;
  std::condition_variable command_ready_;
  std::deque<Command> commands_;

  BenchStatus status_;
  std::uint64_t status_version_ = 1;
  PanelPicture panel_;
  std::uint64_t panel_version_ = 0;
  std::deque<Sample> samples_;
  std::uint64_t samples_base_ = 0; // index of samples_.front()
  std::shared_ptr<const LogicCapture> logic_;
  std::uint64_t logic_version_ = 0;
  std::string serial_window_;
  std::uint64_t serial_base_ = 0; // offset of serial_window_[0]
  // The whole capture, on disk: a long run's stream is never held whole.
  std::FILE *spill_ = nullptr;
  std::string spill_path_;
};

} // namespace sim::web
