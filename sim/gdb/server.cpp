/*
 * Carries bytes between a TCP socket and a Session. serve() accepts one connection and hands what
 * it receives to Session::receive(), which answers through SocketChannel::send() before it
 * returns. While a command runs the core, interrupt_requested() reads the same socket and sets
 * other bytes aside in early_. serve() takes those before it blocks in recv() again, so the
 * session sees the stream in order.
 */
#include "server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace sim::gdb {
namespace {

class SocketChannel : public Channel {
public:
  explicit SocketChannel(int fd) : fd_(fd) {}

  void send(std::string_view bytes) override {
    // The kernel may take only part of the bytes, so the rest is offered again. MSG_NOSIGNAL turns
    // a vanished peer into an error instead of a SIGPIPE.
    while (!bytes.empty() && !broken_) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        broken_ = true;
        return;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  bool interrupt_requested() override {
    // A zero timeout makes this a glance at the socket, so the running core is not held up.
    pollfd p{fd_, POLLIN, 0};
    if (broken_ || ::poll(&p, 1, 0) <= 0) {
      return broken_;
    }
    char buf[256];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) {
      broken_ = n == 0 || (errno != EAGAIN && errno != EINTR);
      return broken_; // a lost debugger halts the core, then detaches
    }
    bool halt = false;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == '\x03') {
        halt = true;
      } else {
        early_.push_back(buf[i]);
      }
    }
    return halt;
  }

  // Bytes that arrived while the core ran, other than the interrupt.
  std::string take_early() {
    std::string s;
    s.swap(early_);
    return s;
  }
  bool broken() const {
    return broken_;
  }

private:
  int fd_;
  bool broken_ = false;
  std::string early_;
};

} // namespace

Server::~Server() {
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
  }
}

bool Server::listen(unsigned port, std::string &why) {
  // Checked before the cast to 16 bits, where 65536 would wrap to 0 and mean any free port.
  if (port > 65535) {
    why = "port " + std::to_string(port) + " out of range";
    return false;
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) {
    why = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  const int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) !=
          0 ||
      ::listen(listen_fd_, 1) != 0) {
    // Built before the close, which may change errno.
    why = "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " +
          std::strerror(errno);
    ::close(listen_fd_);
    listen_fd_ = -1;
    return false;
  }
  // With port 0 the kernel chose the port, so the real number is read back.
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  return true;
}

bool Server::client_waiting() const {
  pollfd p{listen_fd_, POLLIN, 0};
  return listen_fd_ >= 0 && ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

Session::End Server::serve(DebugTarget &target) {
  int fd = -1;
  do {
    fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    target.detach();
    return Session::End::Disconnected;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  SocketChannel channel(fd);
  Session session(target, channel);
  target.attach();
  char buf[4096];
  while (session.end() == Session::End::None) {
    // Bytes set aside during a run come first: they are older than any still in the socket, and
    // recv() could block while a whole command waits in early_.
    std::string early = channel.take_early();
    if (!early.empty()) {
      session.receive(early);
      continue;
    }
    if (channel.broken()) {
      session.disconnected();
      break;
    }
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      session.disconnected();
      break;
    }
    session.receive(std::string_view(buf, static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return session.end();
}

} // namespace sim::gdb
