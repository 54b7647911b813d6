#include "pty_link.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace sim {

PtyLink::~PtyLink() {
  if (master_ >= 0) {
    ::close(master_);
  }
}

bool PtyLink::open(SerialTerminal &terminal, double stall, std::string &why) {
  stall_ = stall;
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
    why = "cannot create a pseudo-terminal";
    return false;
  }
  const char *name = ::ptsname(master_);
  if (name == nullptr) {
    why = "cannot name the pseudo-terminal";
    return false;
  }
  path_ = name;
  // Raw 8N1 at 230400 from the start, so that nothing is translated even
  // before the terminal program sets its own mode.
  const int slave = ::open(path_.c_str(), O_RDWR | O_NOCTTY);
  if (slave >= 0) {
    termios t{};
    if (::tcgetattr(slave, &t) == 0) {
      ::cfmakeraw(&t);
      ::cfsetispeed(&t, B230400);
      ::cfsetospeed(&t, B230400);
      t.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | PARENB | CRTSCTS);
      t.c_cflag |= CS8 | CLOCAL | CREAD;
      ::tcsetattr(slave, TCSANOW, &t);
    }
    ::close(slave);
  }
  terminal.on_byte([this](std::uint8_t b) { send(b); });
  return true;
}

// With no program holding the slave open the master reports a hang-up.
bool PtyLink::terminal_attached() const {
  pollfd p{master_, 0, 0};
  if (::poll(&p, 1, 0) < 0) {
    return false;
  }
  return (p.revents & POLLHUP) == 0;
}

bool PtyLink::wait_for_terminal(double seconds) {
  const auto end =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!terminal_attached()) {
    if (std::chrono::steady_clock::now() > end) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A terminal program sets its line (and may flush it) just after opening.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  return true;
}

// A real serial port does not wait for the PC: a terminal gone loses the
// byte at once, one that does not read holds the bench for `stall_` at most.
void PtyLink::send(std::uint8_t byte) {
  for (;;) {
    if (!terminal_attached()) {
      ++dropped_;
      return;
    }
    const ssize_t n = ::write(master_, &byte, 1);
    if (n == 1) {
      stalled_ = false;
      return;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const auto now = Clock::now();
      if (!stalled_) {
        stalled_ = true;
        stalled_since_ = now;
      }
      if (std::chrono::duration<double>(now - stalled_since_).count() >=
          stall_) {
        ++dropped_;
        return;
      }
      pollfd p{master_, POLLOUT, 0};
      (void)::poll(&p, 1, 10);
      continue;
    }
    ++dropped_;
    return;
  }
}

void PtyLink::drain(double seconds) {
  const auto end =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  const int slave = ::open(path_.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
  if (slave < 0) {
    return;
  }
  int waiting = 0;
  while (std::chrono::steady_clock::now() < end &&
         ::ioctl(slave, FIONREAD, &waiting) == 0 && waiting > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::close(slave);
  // Then the terminal decides when to leave.
  while (std::chrono::steady_clock::now() < end && terminal_attached()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

} // namespace sim
