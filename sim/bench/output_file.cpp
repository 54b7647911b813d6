/*
 * Wraps a stdio stream so that the first error sticks. The writing calls refuse to run without a
 * stream or after a failure, and otherwise pass their errno to fail(), which stores the message
 * and tells the listener. Since stdio buffers, a successful write may still fail later, so the
 * result of close() is the final verdict.
 */
#include "output_file.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>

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
    // The buffering mode has to be set before any other operation on the stream.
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
  // A call can fail without setting errno; EIO then stands in, so the message still has a reason.
  errno_ = error_number != 0 ? error_number : EIO;
  error_ = "cannot write " + name_ + ": " + std::strerror(errno_);
  if (on_failure_) {
    on_failure_(error_);
  }
}

bool OutputFile::write(const void *data, std::size_t size) {
  if (file_ == nullptr || failed()) {
    return false;
  }
  // Cleared first so that an old errno is not blamed for this failure.
  errno = 0;
  if (std::fwrite(data, 1, size, file_) != size) {
    fail(errno);
    return false;
  }
  return true;
}

bool OutputFile::put(std::uint8_t byte) {
  if (file_ == nullptr || failed()) {
    return false;
  }
  errno = 0;
  // A byte of 0xFF comes back as 255, which differs from the negative EOF.
  if (std::fputc(byte, file_) == EOF) {
    fail(errno);
    return false;
  }
  return true;
}

bool OutputFile::print(const char *format, ...) {
  if (file_ == nullptr || failed()) {
    return false;
  }
  std::va_list args;
  va_start(args, format);
  errno = 0;
  const int n = std::vfprintf(file_, format, args);
  va_end(args);
  if (n < 0) {
    fail(errno);
    return false;
  }
  return true;
}

bool OutputFile::flush() {
  if (file_ == nullptr) {
    return !failed();
  }
  errno = 0;
  // ferror also catches an error left on the stream by code that used stream() directly.
  if (std::fflush(file_) != 0 || std::ferror(file_) != 0) {
    fail(errno);
  }
  return !failed();
}

bool OutputFile::close() {
  if (file_ == nullptr) {
    return !failed();
  }
  (void)flush();
  if (owned_) {
    errno = 0;
    if (std::fclose(file_) != 0) {
      fail(errno);
    }
  }
  // fclose invalidates the stream even when it fails, so the pointer is dropped either way. A
  // second close(), such as the destructor's, then only repeats the outcome.
  file_ = nullptr;
  return !failed();
}

} // namespace sim
