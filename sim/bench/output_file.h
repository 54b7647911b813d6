// A file the run writes (a log, a trace, a summary, a picture), or standard
// output for "-". Every write, flush and close is checked; the first failure
// is kept with the system's reason, and later writes are dropped. A
// snapshot keeps the file's position: a bench sent back in time writes its
// bytes again from there, and those already written are not written twice.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

namespace sim {

class StateArchive;

class OutputFile {
public:
  OutputFile() = default;
  ~OutputFile();
  OutputFile(const OutputFile &) = delete;
  OutputFile &operator=(const OutputFile &) = delete;

  // Creates (or truncates) the file; false with error() set if it cannot.
  // Line-buffered files reach the disk at every line end; a readable one
  // can be read back (a file rewritten in place).
  bool open(const std::string &path, bool line_buffered = false,
            bool readable = false);
  // A scratch file, removed when closed; `name` is what messages call it.
  bool open_scratch(const std::string &name);
  bool is_open() const {
    return file_ != nullptr;
  }
  // "standard output" for "-", else the path.
  const std::string &name() const {
    return name_;
  }
  std::FILE *stream() {
    return file_;
  }

  bool write(const void *data, std::size_t size);
  bool write(const std::string &text) {
    return write(text.data(), text.size());
  }
  bool put(std::uint8_t byte);
  bool print(const char *format, ...) __attribute__((format(printf, 2, 3)));
  bool flush();
  // Flushes and closes (standard output is flushed, not closed).
  bool close();

  bool failed() const {
    return !error_.empty();
  }
  // "cannot write NAME: reason".
  const std::string &error() const {
    return error_;
  }
  // Called once, at the first failure.
  void on_failure(std::function<void(const std::string &)> listener) {
    on_failure_ = std::move(listener);
  }
  // The system's error number of the failure (0 if none).
  int error_number() const {
    return errno_;
  }
  // Records a failure found outside this class (a library that wrote the
  // stream itself), with the errno it left.
  void fail(int error_number);

  // Bytes written so far, as the run stands.
  std::uint64_t position() const {
    return position_;
  }
  // Saves or restores the position. Restored to an earlier one, the bytes
  // written from there on are taken as those already in the file (the run
  // is deterministic), until the position passes what the file holds.
  void archive_state(StateArchive &a);
  // What follows the position is no longer the run's (its history forked):
  // a seekable file is cut there; on a stream what went out stays out.
  // False if the bytes already sent could not be taken back.
  bool drop_after_position();

private:
  std::FILE *file_ = nullptr;
  bool owned_ = false;
  std::string name_;
  std::string error_;
  int errno_ = 0;
  std::function<void(const std::string &)> on_failure_;
  std::uint64_t position_ = 0; // where the run writes
  std::uint64_t written_ = 0;  // what the file holds
  long origin_ = -1;           // the stream's offset at the first byte
  // How much of a write of `size` bytes is already in the file: skipped.
  std::size_t already_written(std::size_t size);
  void note_origin();
  long origin() const {
    return origin_ < 0 ? 0 : origin_;
  }
};

} // namespace sim
