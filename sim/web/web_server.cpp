/*
 * Runs the bench's web page on one thread that drives a single io_context. An accepted socket
 * becomes an HttpSession, which answers requests in turn or hands its socket to a PageSession when
 * the client asks for a WebSocket. A repeating timer makes every open page send what its cursor
 * has not covered, while messages from the page are parsed, rate-limited and pushed to the
 * BenchLink. Sessions have no owner: the handlers of their pending operations hold them, and they
 * end when none is left. stop() comes from another thread, so it posts its work to the server's
 * thread and waits on a locked count of open pages.
 */
#include "web_server.h"

// Asio 1.74 uses std::exchange without including its header.
#include <utility>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/http/file_body.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <thread>
#include <tuple>
#include <vector>

#include "page_messages.h"
#include "web_assets.h"

namespace sim::web {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

constexpr std::size_t kHeaderLimit = 8 * 1024;
constexpr auto kHttpTimeout = std::chrono::seconds(30);

// Measures the calling thread, so it has to run on the server's thread itself, after its event
// loop has returned.
double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) +
         static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Gives "?" when the socket no longer has a remote end to report, for example after the peer has
// gone, so logging cannot fail on it.
std::string peer_of(const tcp::socket &socket) {
  beast::error_code ec;
  const auto ep = socket.remote_endpoint(ec);
  if (ec) {
    return "?";
  }
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

// The host part of a Host header ("127.0.0.1:8080", "[::1]:8080").
std::string_view view(beast::string_view s) {
  return {s.data(), s.size()};
}

std::string host_name(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    const auto end = host.find(']');
    return std::string(host.substr(
        1, end == std::string_view::npos ? std::string_view::npos : end - 1));
  }
  return std::string(host.substr(0, host.find(':')));
}

} // namespace

std::string bare_address(const std::string &address) {
  if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
    return address.substr(1, address.size() - 2);
  }
  return address;
}

std::string url_host(const std::string &address) {
  const std::string bare = bare_address(address);
  // The brackets are taken off first, so "::1" and "[::1]" both come out as "[::1]". A colon is
  // what marks the address as IPv6, as no port is expected here.
  return bare.find(':') != std::string::npos ? "[" + bare + "]" : bare;
}

bool is_loopback_address(const std::string &address) {
  if (address == "localhost") {
    return true;
  }
  beast::error_code ec;
  // This parses address literals and looks up no names, so an empty string or any host name other
  // than "localhost" gives an error and counts as not loopback.
  const auto a = net::ip::make_address(bare_address(address), ec);
  return !ec && a.is_loopback();
}

class PageSession;

struct WebServer::Impl {
  Impl(BenchLink &l, Log lg) : link(l), log(std::move(lg)) {}

  // Declared first: destroyed last, after the sessions its handlers hold.
  net::io_context ioc{1};
  BenchLink &link;
  Log log;
  tcp::acceptor acceptor{ioc};
  net::steady_timer frame_timer{ioc};
  // Weak, so that this list does not keep a closed page alive; send_frames() drops the expired
  // entries.
  std::vector<std::weak_ptr<PageSession>> pages;
  bool loopback_only = true;
  // Set and read on the server's thread alone, which is why it needs no lock.
  bool stopping = false;
  std::thread thread;

  // Figures: written on the server's thread, read after it stops.
  ServerFigures figures;
  std::chrono::steady_clock::time_point started;

  // Open pages, for stop() to wait on.
  std::mutex open_mutex;
  std::condition_variable open_changed;
  // Guarded by open_mutex, because stop() reads it from the caller's thread while sessions come
  // and go on the server's.
  int open_pages = 0;

  void accept();
  void schedule_frame();
  void send_frames();
  void page_opened(const std::shared_ptr<PageSession> &page);
  void page_closed();
  int live_pages();
  void say(const std::string &peer, const std::string &what) {
    if (log) {
      log(peer + ": " + what);
    }
  }
};

// One page: a WebSocket that carries frames out and commands in.
class PageSession : public std::enable_shared_from_this<PageSession> {
public:
  // peer_ must stay declared before ws_: members are initialised in declaration order, and the
  // address has to be read before the socket is moved away.
  PageSession(tcp::socket socket, WebServer::Impl &server)
      : peer_(peer_of(socket)), ws_(std::move(socket)), server_(server) {}
  ~PageSession() {
    // A page whose handshake failed was never counted, so it must not be subtracted either.
    if (opened_) {
      server_.page_closed();
    }
  }

  void start(http::request<http::empty_body> request) {
    // A page watching a paused bench sends nothing: pings keep it open,
    // and a page that stops answering them is closed.
    auto timeouts =
        websocket::stream_base::timeout::suggested(beast::role_type::server);
    timeouts.keep_alive_pings = true;
    ws_.set_option(timeouts);
    // A longer message makes the read end with message_too_big, which received() handles apart
    // from other errors.
    ws_.read_message_max(kMaxMessageBytes);
    ws_.set_option(
        websocket::stream_base::decorator([](websocket::response_type &res) {
          res.set(http::field::server, "veltrano-sim");
        }));
    ws_.async_accept(request, beast::bind_front_handler(&PageSession::accepted,
                                                        shared_from_this()));
  }

  // Sends what the page has not seen, unless a frame is still on its way.
  void send_frame() {
    // Beast allows one write at a time, and out_ must not change while it is being sent. Skipping
    // loses nothing: cursor_ is left alone, so a later call picks up from the same place.
    if (writing_ || closing_ || !opened_) {
      return;
    }
    const Update update =
        server_.link.read(cursor_, WebServer::kMaxSerialPerFrame);
    if (update.empty()) {
      return;
    }
    // Kept in a member because the write refers to this text until written() runs; a local string
    // would be gone by then.
    out_ = encode_update(update);
    writing_ = true;
    ws_.text(true);
    ws_.async_write(
        net::buffer(out_),
        beast::bind_front_handler(&PageSession::written, shared_from_this()));
  }

  // At stop: the frame on its way goes first (see written()).
  void close_when_sent() {
    if (!writing_) {
      close(websocket::close_code::going_away);
    }
  }

  void close(websocket::close_code code) {
    // Both a run of bad messages and stop() can lead here, and the closing handshake may be
    // started just once. The empty handler is there to hold the session until that handshake ends.
    if (closing_) {
      return;
    }
    closing_ = true;
    ws_.async_close(code, [self = shared_from_this()](beast::error_code) {});
  }

private:
  void accepted(beast::error_code ec) {
    if (ec) {
      server_.say(peer_, "WebSocket handshake failed: " + ec.message());
      return;
    }
    // Must be set before send_frame() below, which does nothing on an unopened page. That call
    // gives a new page its first state at once instead of at the next timer tick.
    opened_ = true;
    cursor_ = server_.link.new_cursor();
    server_.page_opened(shared_from_this());
    read();
    send_frame();
  }

  void read() {
    ws_.async_read(in_, beast::bind_front_handler(&PageSession::received,
                                                  shared_from_this()));
  }

  void received(beast::error_code ec, std::size_t) {
    if (ec == websocket::error::message_too_big) {
      // Beast has already closed with code 1009.
      ++server_.figures.refused;
      server_.say(peer_, "message over " + std::to_string(kMaxMessageBytes) +
                             " bytes: connection closed");
      return;
    }
    if (ec) {
      // No new read is started, so the session is destroyed, and the page uncounted, once its
      // other pending handlers have finished.
      return; // closed by the page, or gone
    }
    if (!ws_.got_text()) {
      refuse("binary message ignored");
    } else {
      handle(beast::buffers_to_string(in_.data()));
    }
    // Beast appends each message to the buffer, so without this the next command would arrive
    // glued to the previous one.
    in_.consume(in_.size());
    // refuse() may just have started the close, and then no further read is wanted.
    if (!closing_) {
      read();
    }
  }

  // Malformed messages go through refuse() and count towards closing the connection. Well-formed
  // ones dropped by the limiter or by a full command queue are added to the refused figure but
  // never close the page.
  void handle(const std::string &text) {
    const ParsedCommand parsed = parse_command(text);
    if (!parsed.ok) {
      refuse(parsed.error + ": message ignored");
      return;
    }
    if (!limiter_.allow(PressLimiter::Clock::now())) {
      if (limiter_.flood_started()) {
        server_.say(peer_, "more than 10 commands a second: ignoring them "
                           "until they calm down");
      }
      ++server_.figures.refused;
      return;
    }
    if (!server_.link.push_command(parsed.command)) {
      ++server_.figures.refused;
      server_.say(peer_, "the bench has too many commands waiting: dropped");
      return;
    }
    ++server_.figures.commands;
  }

  void refuse(const std::string &why) {
    ++server_.figures.refused;
    // The count covers the connection's whole life and is not reset by good messages. With a limit
    // of 8, seven bad messages are logged and the eighth closes the page.
    if (++refused_ >= WebServer::kMaxRefused) {
      server_.say(peer_, why + "; too many bad messages: connection closed");
      close(websocket::close_code::policy_error);
      return;
    }
    server_.say(peer_, why);
  }

  void written(beast::error_code ec, std::size_t bytes) {
    // Cleared before anything else, since send_frame() below would otherwise take the finished
    // write for one still running.
    writing_ = false;
    if (ec) {
      return;
    }
    ++server_.figures.messages_sent;
    server_.figures.bytes_sent += bytes;
    if (server_.stopping) {
      // The last frames first, then the close.
      send_frame();
      // If send_frame() found more to send, writing_ is true again and this handler runs once more
      // after it. The close comes when nothing is left.
      if (!writing_) {
        close(websocket::close_code::going_away);
      }
    }
  }

  std::string peer_;
  websocket::stream<beast::tcp_stream> ws_;
  WebServer::Impl &server_;
  beast::flat_buffer in_;
  std::string out_;
  Cursor cursor_;
  PressLimiter limiter_;
  int refused_ = 0;
  bool opened_ = false;
  bool writing_ = false;
  bool closing_ = false;
};

// One HTTP connection: the page's files, the serial log, or the upgrade to
// a page's WebSocket.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
  HttpSession(tcp::socket socket, WebServer::Impl &server)
      : stream_(std::move(socket)), server_(server) {}

  void start() {
    read();
  }

private:
  void read() {
    // A parser reads one message, so each request needs a new one. buffer_ is kept, as it may
    // already hold the start of the next request. With empty_body, a request that carries a body
    // ends in an error.
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    // Renewed for each request, so it also ends a kept-alive connection on which nothing more
    // arrives.
    stream_.expires_after(kHttpTimeout);
    http::async_read(
        stream_, buffer_, *parser_,
        beast::bind_front_handler(&HttpSession::received, shared_from_this()));
  }

  void received(beast::error_code ec, std::size_t) {
    // The client closed cleanly between requests: a normal end, not worth a log line.
    if (ec == http::error::end_of_stream) {
      beast::error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      return;
    }
    if (ec) {
      // An idle connection running out of time is ordinary too, so it is closed without a message.
      if (ec != beast::error::timeout) {
        server_.say(peer_of(stream_.socket()),
                    "bad HTTP request: " + ec.message());
      }
      return;
    }
    http::request<http::empty_body> req = parser_->release();
    if (req.count(http::field::host) > 1) {
      // Which of them a proxy or a check reads is anyone's guess.
      server_.say(peer_of(stream_.socket()),
                  "request with more than one Host header refused");
      respond(req, http::status::bad_request, "text/plain", "Bad request\n");
      return;
    }
    if (!host_allowed(req)) {
      server_.say(peer_of(stream_.socket()),
                  "request for another host refused");
      respond(req, http::status::forbidden, "text/plain", "Forbidden\n");
      return;
    }
    if (websocket::is_upgrade(req)) {
      upgrade(std::move(req));
      return;
    }
    serve(req);
  }

  // With the server on loopback only, a page from elsewhere reached through
  // a name that points here (DNS rebinding) must not drive the bench.
  bool host_allowed(const http::request<http::empty_body> &req) const {
    if (!server_.loopback_only) {
      return true;
    }
    // A missing Host header reads as empty and is refused like a foreign name. "localhost:8080"
    // passes, as the port is cut off first.
    return is_loopback_address(host_name(view(req[http::field::host])));
  }

  void upgrade(http::request<http::empty_body> req) {
    const std::string peer = peer_of(stream_.socket());
    if (req.target() != "/ws") {
      respond(req, http::status::not_found, "text/plain", "Not found\n");
      return;
    }
    // A browser says which page opens the socket: only ours may press.
    const auto origin = req[http::field::origin];
    if (!origin.empty() &&
        origin != "http://" + std::string(req[http::field::host])) {
      server_.say(peer, "WebSocket from another site's page refused");
      respond(req, http::status::forbidden, "text/plain", "Forbidden\n");
      return;
    }
    if (server_.live_pages() >= WebServer::kMaxPages) {
      server_.say(peer, "too many pages open: refused");
      respond(req, http::status::service_unavailable, "text/plain",
              "Too many pages\n");
      return;
    }
    // The HTTP deadline ends here, and the WebSocket's own timeouts take over in
    // PageSession::start(). This session starts no further operation, so it goes away once the
    // current handler returns.
    stream_.expires_never();
    std::make_shared<PageSession>(stream_.release_socket(), server_)
        ->start(std::move(req));
  }

  void serve(const http::request<http::empty_body> &req) {
    if (req.method() != http::verb::get) {
      respond(req, http::status::method_not_allowed, "text/plain",
              "Method not allowed\n");
      return;
    }
    const std::string_view target(req.target().data(), req.target().size());
    // Without a '?', find() gives npos and substr() keeps the whole target. Both views point into
    // req and are valid only as long as it is.
    const std::string_view path = target.substr(0, target.find('?'));
    if (path == "/serial.log") {
      serve_log(req);
      return;
    }
    if (path == "/logic.vcd") {
      const auto capture = server_.link.last_logic();
      if (!capture) {
        respond(req, http::status::not_found, "text/plain",
                "No capture yet: the page's logic view takes one\n");
        return;
      }
      respond(req, http::status::ok, "text/plain", capture_vcd(*capture),
              "veltrano-logic.vcd");
      return;
    }
    const WebAsset *asset = find_web_asset(path == "/" ? "/index.html" : path);
    if (asset == nullptr) {
      respond(req, http::status::not_found, "text/plain", "Not found\n");
      return;
    }
    respond(
        req, http::status::ok, asset->content_type,
        std::string(reinterpret_cast<const char *>(asset->data), asset->size));
  }

  // The whole capture, read from its file as it is sent: a long run's log
  // is never held in memory. Without the file, the recent window.
  void serve_log(const http::request<http::empty_body> &req) {
    const std::string file = server_.link.serial_log_path();
    http::file_body::value_type body;
    beast::error_code ec;
    if (!file.empty()) {
      body.open(file.c_str(), beast::file_mode::scan, ec);
    }
    // Having no log path and failing to open the file end the same way, so the download still
    // works from what the link holds.
    if (file.empty() || ec) {
      respond(req, http::status::ok, "application/octet-stream",
              server_.link.recent_serial(), "veltrano-serial.log");
      return;
    }
    // An open file body can be moved but not copied, so it is built in place: the first tuple goes
    // to the body, the second to the header. Its length was fixed when the file was opened, so
    // serial output written during the download is not part of it.
    auto res = std::make_shared<http::response<http::file_body>>(
        std::piecewise_construct, std::make_tuple(std::move(body)),
        std::make_tuple(http::status::ok, req.version()));
    send(req, res, "application/octet-stream", "veltrano-serial.log");
  }

  void respond(const http::request<http::empty_body> &req, http::status status,
               std::string_view type, std::string body,
               std::string_view download_name = {}) {
    auto res = std::make_shared<http::response<http::string_body>>(
        status, req.version());
    res->body() = std::move(body);
    send(req, res, type, download_name);
  }

  // Shared by string and file bodies. The response sits in a shared_ptr captured by the handler,
  // because async_write uses it until the last byte is out.
  template <class Body>
  void send(const http::request<http::empty_body> &req,
            const std::shared_ptr<http::response<Body>> &res,
            std::string_view type, std::string_view download_name) {
    res->set(http::field::server, "veltrano-sim");
    res->set(http::field::content_type,
             beast::string_view(type.data(), type.size()));
    res->set(http::field::cache_control, "no-store");
    res->set("X-Content-Type-Options", "nosniff");
    res->set("Content-Security-Policy",
             "default-src 'self'; img-src 'self' data: blob:; "
             "style-src 'self'; frame-ancestors 'none'");
    if (!download_name.empty()) {
      res->set(http::field::content_disposition,
               "attachment; filename=\"" + std::string(download_name) + "\"");
    }
    res->keep_alive(req.keep_alive());
    // Sets Content-Length from the body, which lets the client find the end of the response on a
    // connection that stays open.
    res->prepare_payload();
    http::async_write(
        stream_, *res,
        [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
          // need_eof() is true when the connection is not to be kept alive, as with "Connection:
          // close". Otherwise the next request is read only now, so responses go out one at a time
          // and in order.
          if (ec || res->need_eof()) {
            beast::error_code ignored;
            self->stream_.socket().shutdown(tcp::socket::shutdown_send,
                                            ignored);
            return;
          }
          self->read();
        });
  }

  beast::tcp_stream stream_;
  WebServer::Impl &server_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> parser_;
};

void WebServer::Impl::accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec) {
      return; // closed by stop()
    }
    std::make_shared<HttpSession>(std::move(socket), *this)->start();
    accept();
  });
}

void WebServer::Impl::schedule_frame() {
  frame_timer.expires_after(kFramePeriod);
  frame_timer.async_wait([this](beast::error_code ec) {
    // cancel() cannot recall a wait that has already expired and is queued, and such a handler
    // arrives without an error; the stopping flag catches it.
    if (ec || stopping) {
      return;
    }
    send_frames();
    // Armed again after the sending, so sending time adds to the period and ticks never pile up.
    schedule_frame();
  });
}

void WebServer::Impl::send_frames() {
  std::erase_if(
      pages, [](const std::weak_ptr<PageSession> &p) { return p.expired(); });
  for (const auto &weak : pages) {
    if (const auto page = weak.lock()) {
      page->send_frame();
    }
  }
}

void WebServer::Impl::page_opened(const std::shared_ptr<PageSession> &page) {
  // The list and the figures are touched without the lock, as this runs on the server's thread;
  // the lock is for open_pages alone.
  pages.push_back(page);
  ++figures.pages;
  const std::lock_guard lock(open_mutex);
  ++open_pages;
}

void WebServer::Impl::page_closed() {
  {
    const std::lock_guard lock(open_mutex);
    --open_pages;
  }
  open_changed.notify_all();
}

int WebServer::Impl::live_pages() {
  const std::lock_guard lock(open_mutex);
  return open_pages;
}

WebServer::WebServer(BenchLink &link, Log log)
    : impl_(std::make_unique<Impl>(link, std::move(log))) {}

WebServer::~WebServer() {
  // Destroying a std::thread that is still joinable would end the program; stop() joins it, or
  // does nothing if it was never started.
  stop();
}

bool WebServer::start(const ServerOptions &options, std::string &error) {
  Impl &s = *impl_;
  beast::error_code ec;
  const auto address =
      options.address == "localhost"
          ? net::ip::make_address("127.0.0.1", ec)
          : net::ip::make_address(bare_address(options.address), ec);
  if (ec) {
    error = "--web-bind " + options.address + ": not an IP address";
    return false;
  }
  const tcp::endpoint endpoint(address, options.port);
  s.acceptor.open(endpoint.protocol(), ec);
  if (!ec) {
    // Lets a restarted server bind its port again while connections of the previous run are still
    // in TIME_WAIT.
    s.acceptor.set_option(net::socket_base::reuse_address(true), ec);
    s.acceptor.bind(endpoint, ec);
  }
  if (!ec) {
    s.acceptor.listen(net::socket_base::max_listen_connections, ec);
  }
  if (ec) {
    error = "cannot listen on " + options.address + " port " +
            std::to_string(options.port) + ": " + ec.message();
    return false;
  }
  s.loopback_only = address.is_loopback();
  s.started = std::chrono::steady_clock::now();
  // The accept and the timer are queued before the thread starts: run() returns at once when it
  // has no work.
  s.accept();
  s.schedule_frame();
  s.thread = std::thread([&s] {
    pthread_setname_np(pthread_self(), "veltrano-web");
    s.ioc.run();
    s.figures.cpu_seconds = thread_cpu_seconds();
  });
  return true;
}

std::uint16_t WebServer::port() const {
  beast::error_code ec;
  // Asks the socket rather than the options, so a requested port 0 gives the port the system
  // chose. It is 0 while the acceptor is not open.
  const auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void WebServer::stop() {
  Impl &s = *impl_;
  // Covers a server that never started and a second call, such as the destructor's after an
  // explicit stop().
  if (!s.thread.joinable()) {
    return;
  }
  // The acceptor, the timer and the pages belong to the server's thread, so the shutdown runs
  // there instead of touching them from here.
  net::post(s.ioc, [&s] {
    s.stopping = true;
    beast::error_code ignored;
    s.acceptor.close(ignored);
    s.frame_timer.cancel();
    // Each page gets its last frame, then the close.
    for (const auto &weak : s.pages) {
      if (const auto page = weak.lock()) {
        // The order matters: if this starts a write, close_when_sent() sees it and leaves the
        // close to written(). With nothing new to send, the page is closed at once.
        page->send_frame();
        page->close_when_sent();
      }
    }
  });
  {
    std::unique_lock lock(s.open_mutex);
    // Waits for the pages' destructors to bring the count to zero, but for one second at most, so
    // a page that does not answer cannot hold up the exit.
    s.open_changed.wait_for(lock, std::chrono::seconds(1),
                            [&s] { return s.open_pages == 0; });
  }
  // Makes run() return even if handlers are still pending. Only after the join are the figures,
  // including the CPU time stored last, complete and free to read here.
  s.ioc.stop();
  s.thread.join();
  s.figures.wall_seconds = std::chrono::duration<double>(
                               std::chrono::steady_clock::now() - s.started)
                               .count();
}

ServerFigures WebServer::figures() const {
  return impl_->figures;
}

} // namespace sim::web
