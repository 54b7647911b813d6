/*
 * Writes a stream while tracking two counts: where the run stands and how much the file holds.
 * After a restore to an earlier position, writes skip the bytes already there and send the
 * remainder. Failed writes, flushes and closes go through fail(), which keeps the first reason,
 * and later writes then return false.
 */
#include "output_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <unistd.h>
#include <vector>

#include "core/state_archive.h"

namespace sim {

// A file closed here is one whose errors nobody asked for: no listener.
OutputFile::~OutputFile() {
  on_failure_ = nullptr;
  (void)close();
}

bool OutputFile::open(const std::string &path, bool line_buffered,
                      bool readable) {
  if (path == "-") {
    file_ = stdout;
    owned_ = false;
    name_ = "standard output";
  } else {
    file_ = std::fopen(path.c_str(), readable ? "w+b" : "wb");
    owned_ = true;
    name_ = path;
  }
  if (file_ == nullptr) {
    error_ = "cannot write " + name_ + ": " + std::strerror(errno);
    return false;
  }
  if (line_buffered) {
    std::setvbuf(file_, nullptr, _IOLBF, BUFSIZ);
  }
  return true;
}

bool OutputFile::open_scratch(const std::string &name) {
  file_ = std::tmpfile();
  owned_ = true;
  name_ = name;
  if (file_ == nullptr) {
    error_ = "cannot write " + name_ + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

void OutputFile::fail(int error_number) {
  if (failed()) {
    return;
  }
  // EIO stands in when no errno was left, so a failure recorded here has a nonzero number.
  errno_ = error_number != 0 ? error_number : EIO;
  error_ = "cannot write " + name_ + ": " + std::strerror(errno_);
  if (on_failure_) {
    on_failure_(error_);
  }
}

std::size_t OutputFile::already_written(std::size_t size) {
  // The comparison guards the unsigned subtraction. With 100 bytes written and the position at 90,
  // a write of 25 skips 10, and a write of 4 skips all 4.
  const std::uint64_t skip = std::min<std::uint64_t>(
      size, written_ > position_ ? written_ - position_ : 0U);
  position_ += skip;
  return static_cast<std::size_t>(skip);
}

bool OutputFile::write(const void *data, std::size_t size) {
  if (file_ == nullptr || failed()) {
    return false;
  }
  const std::size_t skip = already_written(size);
  note_origin();
  // Cleared so that a stale value from an earlier call is not reported as the reason.
  errno = 0;
  if (std::fwrite(static_cast<const char *>(data) + skip, 1, size - skip,
                  file_) != size - skip) {
    fail(errno);
    return false;
  }
  position_ += size - skip;
  // A write lying wholly within what the file holds ends below written_, which must not shrink.
  written_ = std::max(written_, position_);
  return true;
}

bool OutputFile::put(std::uint8_t byte) {
  if (file_ == nullptr || failed()) {
    return false;
  }
  if (already_written(1) == 1) {
    return true;
  }
  note_origin();
  errno = 0;
  if (std::fputc(byte, file_) == EOF) {
    fail(errno);
    return false;
  }
  written_ = ++position_;
  return true;
}

bool OutputFile::print(const char *format, ...) {
  if (file_ == nullptr || failed()) {
    return false;
  }
  std::va_list args;
  va_start(args, format);
  // The first pass, which measures the length, uses up args; the second needs its own copy.
  std::va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  if (n < 0) {
    va_end(again);
    fail(errno);
    return false;
  }
  std::vector<char> text(static_cast<std::size_t>(n) + 1);
  (void)std::vsnprintf(text.data(), text.size(), format, again);
  va_end(again);
  return write(text.data(), static_cast<std::size_t>(n));
}

void OutputFile::note_origin() {
  // Standard output may already stand beyond offset 0 when redirected to a file, so the offset is
  // taken before the first byte. On a pipe ftell gives -1, which becomes 0.
  if (origin_ < 0 && written_ == 0) {
    origin_ = std::max(0L, std::ftell(file_));
  }
}

void OutputFile::archive_state(StateArchive &a) {
  // written_ is left out because restoring the run does not rewind the file itself.
  a(position_);
}

bool OutputFile::drop_after_position() {
  if (written_ <= position_) {
    return true;
  }
  // Flushing comes first so that buffered bytes cannot land after the cut. With origin 0 and
  // position 90, a file of 100 bytes is cut to 90 and the stream continues there.
  const bool seekable =
      file_ != nullptr && owned_ && flush() &&
      std::fseek(file_, origin() + static_cast<long>(position_), SEEK_SET) ==
          0 &&
      ::ftruncate(
          ::fileno(file_),
          static_cast<off_t>(origin() + static_cast<long>(position_))) == 0;
  if (seekable || file_ == nullptr) {
    written_ = position_;
    return true;
  }
  return false;
}

bool OutputFile::flush() {
  if (file_ == nullptr) {
    return !failed();
  }
  errno = 0;
  if (std::fflush(file_) != 0 || std::ferror(file_) != 0) {
    fail(errno);
  }
  return !failed();
}

bool OutputFile::close() {
  // A repeated close, such as the destructor's after an explicit one, just reports the earlier
  // outcome.
  if (file_ == nullptr) {
    return !failed();
  }
  // A run that went back in time ends where it stands.
  (void)drop_after_position();
  (void)flush();
  if (owned_) {
    errno = 0;
    if (std::fclose(file_) != 0) {
      fail(errno);
    }
  }
  file_ = nullptr;
  return !failed();
}

} // namespace sim
