// The page server: HTTP for the page and its files, one WebSocket per page
// for the bench's state and the page's commands (Boost.Beast on Boost.Asio,
// on a thread of its own).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "bench_link.h"

namespace sim::web {

struct ServerOptions {
  std::string address = "127.0.0.1";
  std::uint16_t port = 8080; // 0: any free port
};

struct ServerFigures {
  std::uint64_t pages = 0; // WebSocket connections accepted
  std::uint64_t messages_sent = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t commands = 0; // passed on to the bench
  std::uint64_t refused = 0;  // messages refused
  double cpu_seconds = 0;     // the server thread's
  double wall_seconds = 0;
};

class WebServer {
public:
  // Called with one line for each refused message or connection.
  using Log = std::function<void(const std::string &)>;
  // Frames to a page at most this often; what changed in between is sent
  // together, so a slow page gets fewer, larger frames and never lags.
  static constexpr auto kFramePeriod = std::chrono::milliseconds(40);
  static constexpr std::size_t kMaxSerialPerFrame = 64 * 1024;
  static constexpr int kMaxPages = 32;
  // Bad messages a page may send before its connection is closed.
  static constexpr int kMaxRefused = 8;

  WebServer(BenchLink &link, Log log);
  ~WebServer();
  WebServer(const WebServer &) = delete;
  WebServer &operator=(const WebServer &) = delete;

  // Listens and starts the server's thread; false with a reason.
  bool start(const ServerOptions &options, std::string &error);
  std::uint16_t port() const;
  // Sends every page what it has not seen yet, closes them and stops.
  void stop();
  // Exact once stopped.
  ServerFigures figures() const;

  struct Impl;

private:
  std::unique_ptr<Impl> impl_;
};

// True for 127.0.0.0/8, ::1 and "localhost" (an IPv6 address bracketed or
// not).
bool is_loopback_address(const std::string &address);
// The address to listen on: "[::1]", as a URL writes it, is "::1".
std::string bare_address(const std::string &address);
// The address as a URL's host: an IPv6 one in one pair of brackets.
std::string url_host(const std::string &address);

} // namespace sim::web
