#include "interactive.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <curses.h>
#include <thread>
#include <unistd.h>

namespace sim {
namespace {

volatile std::sig_atomic_t g_signalled = 0;

extern "C" void on_signal(int) {
  g_signalled = 1;
}

// Owns the terminal while it is in screen mode: restored on every exit.
class CursesSession {
public:
  CursesSession() {
    initscr();
    raw(); // Ctrl-C arrives as a key, the terminal's signals stay ours
    noecho();
    keypad(stdscr, TRUE);
    nodelay(stdscr, TRUE);
    curs_set(0);
    if (has_colors()) {
      start_color();
      use_default_colors();
      init_pair(1, COLOR_RED, -1);
      init_pair(2, COLOR_CYAN, -1);
    }
    previous_int_ = std::signal(SIGINT, on_signal);
    previous_term_ = std::signal(SIGTERM, on_signal);
    previous_hup_ = std::signal(SIGHUP, on_signal);
  }
  ~CursesSession() {
    endwin();
    std::signal(SIGINT, previous_int_);
    std::signal(SIGTERM, previous_term_);
    std::signal(SIGHUP, previous_hup_);
  }
  CursesSession(const CursesSession &) = delete;
  CursesSession &operator=(const CursesSession &) = delete;

private:
  void (*previous_int_)(int);
  void (*previous_term_)(int);
  void (*previous_hup_)(int);
};

constexpr double kMinSpeed = 1.0 / 16;
constexpr double kMaxSpeed = 256;
constexpr auto kDrawPeriod = std::chrono::milliseconds(40);
constexpr auto kMaxLag = std::chrono::milliseconds(250);
constexpr int kBounceEdges = 3;

} // namespace

std::vector<std::string> last_serial_lines(const std::string &bytes,
                                           std::size_t count) {
  std::vector<std::string> lines(1);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (c == '\n' || c == '\r') {
      // A pair of different line-end characters is one line end.
      const char other = c == '\n' ? '\r' : '\n';
      if (i + 1 < bytes.size() && bytes[i + 1] == other) {
        ++i;
      }
      lines.emplace_back();
    } else if (c == '\t' || (c >= ' ' && c < 127)) {
      lines.back().push_back(c);
    } else {
      lines.back() += '?';
    }
  }
  if (lines.back().empty()) {
    lines.pop_back();
  }
  if (lines.size() > count) {
    lines.erase(lines.begin(), lines.end() - static_cast<long>(count));
  }
  return lines;
}

RealTimePacer::RealTimePacer(Bench &bench, double speed)
    : bench_(bench), speed_(speed),
      frame_(bench.machine().scheduler(), [this] { on_frame(); }) {}

void RealTimePacer::start(std::function<void()> each_frame) {
  each_frame_ = std::move(each_frame);
  // The frame event is armed at every power-up of the bench.
  bench_.add_power_up([this] {
    frame_.arm_at(0);
    anchor();
  });
}

void RealTimePacer::set_speed(double speed) {
  speed_ = std::clamp(speed, kMinSpeed, kMaxSpeed);
  anchor();
}

void RealTimePacer::anchor() {
  wall_anchor_ = Clock::now();
  sim_anchor_ = bench_.now();
}

void RealTimePacer::on_frame() {
  if (each_frame_) {
    each_frame_();
  }
  pace();
  frame_.arm_in(kFrame);
}

void RealTimePacer::pace() {
  const double sim_seconds =
      static_cast<double>(bench_.now() - sim_anchor_) / kSecond;
  const auto target =
      wall_anchor_ + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(sim_seconds / speed_));
  const auto now = Clock::now();
  if (target > now) {
    std::this_thread::sleep_until(target);
  } else if (now - target > kMaxLag) {
    // The host cannot keep up: run as fast as it can without catching up.
    anchor();
  }
}

InteractiveBench::InteractiveBench(Bench &bench, BenchView view,
                                   InteractiveOptions options)
    : bench_(bench), view_(std::move(view)), bounce_(options.bounce),
      pacer_(bench, options.speed) {}

int InteractiveBench::run() {
  if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) {
    std::fprintf(stderr, "veltrano-sim: --interactive needs a terminal on "
                         "standard input and output; use -e or --script "
                         "for a scripted run\n");
    return 2;
  }
  g_signalled = 0;
  RunResult result;
  {
    CursesSession session;
    pacer_.start([this] { on_frame(); });
    result = bench_.run(Script{}, kNever);
  }
  if (quit_) {
    std::printf("veltrano-sim: left at %.3f s of bench time, state %d\n",
                static_cast<double>(result.end) / kSecond, bench_.state());
    return 0;
  }
  std::fprintf(stderr, "veltrano-sim: stopped at %.6f s: %s (%s)\n",
               static_cast<double>(result.end) / kSecond,
               stop_reason_name(result.reason), result.detail.c_str());
  return 1;
}

void InteractiveBench::on_frame() {
  for (int key = getch(); key != ERR; key = getch()) {
    handle_key(key);
  }
  while (paused_ && !quit_ && g_signalled == 0) {
    draw();
    napms(30);
    for (int key = getch(); key != ERR; key = getch()) {
      handle_key(key);
    }
    pacer_.anchor();
  }
  if (quit_ || g_signalled != 0) {
    quit_ = true;
    bench_.machine().stop(StopReason::ScriptDone, "left by the user");
  }
  if (Clock::now() - last_draw_ >= kDrawPeriod) {
    draw();
  }
}

void InteractiveBench::handle_key(int key) {
  const int bounce = bounce_;
  switch (key) {
  case 'u':
  case 'U':
  case KEY_UP:
    bench_.buttons.press(Button::Up, bounce);
    status_ = "BP_UP pressed";
    break;
  case 'd':
  case 'D':
  case KEY_DOWN:
    bench_.buttons.press(Button::Down, bounce);
    status_ = "BP_Down pressed";
    break;
  case 'r':
  case 'R':
  case KEY_RIGHT:
  case KEY_LEFT:
    bench_.buttons.press(Button::Regul, bounce);
    status_ = "regulation button pressed";
    break;
  case 'b':
  case 'B':
    bounce_ = bounce_ == 0 ? kBounceEdges : 0;
    status_ = bounce_ == 0 ? "presses are clean" : "presses bounce";
    break;
  case ' ':
  case 'p':
  case 'P':
    paused_ = !paused_;
    status_ = paused_ ? "paused" : "running";
    break;
  case '+':
  case '=':
    pacer_.set_speed(pacer_.speed() * 2);
    break;
  case '-':
  case '_':
    pacer_.set_speed(pacer_.speed() / 2);
    break;
  case 'q':
  case 'Q':
  case 3:  // Ctrl-C
  case 27: // Escape
    quit_ = true;
    break;
  default:
    break;
  }
  draw();
}

void InteractiveBench::draw() {
  last_draw_ = Clock::now();
  erase();
  const double t = static_cast<double>(bench_.now()) / kSecond;
  mvprintw(0, 0, "Veltrano bench   t = %9.3f s   speed x%-6g %-8s etat %d", t,
           pacer_.speed(), paused_ ? "PAUSED" : "", bench_.state());

  // The panel, as a person reads it.
  const int top = 2;
  mvprintw(top, 0, "+-- OLED -----------+");
  std::vector<std::string> lines;
  if (view_.panel_lines) {
    lines = view_.panel_lines();
  }
  for (int i = 0; i < 4; ++i) {
    const std::string text =
        i < static_cast<int>(lines.size()) ? lines[i] : std::string();
    attron(COLOR_PAIR(2));
    mvprintw(top + 1 + i, 0, "| %-17.17s |", text.c_str());
    attroff(COLOR_PAIR(2));
  }
  mvprintw(top + 5, 0, "+-------------------+");

  // The bar, LED 0 first, as on the board.
  const std::uint8_t leds = view_.led_pattern ? view_.led_pattern() : 0;
  mvprintw(top, 24, "LEDs ");
  for (int n = 0; n < 8; ++n) {
    const bool lit = ((leds >> n) & 1U) != 0;
    if (lit) {
      attron(COLOR_PAIR(1) | A_BOLD);
    }
    addstr(lit ? "#" : ".");
    if (lit) {
      attroff(COLOR_PAIR(1) | A_BOLD);
    }
  }
  printw("  (0x%02X)", leds);
  if (view_.motor_counts) {
    const int dir = view_.motor_direction ? view_.motor_direction() : 0;
    mvprintw(top + 2, 24, "Motor  duty %5.1f %%  %s",
             100.0 * view_.motor_duty(),
             dir > 0   ? "run"
             : dir < 0 ? "reverse"
                       : "not driven");
    mvprintw(top + 3, 24, "       speed %6.0f counts", view_.motor_counts());
  }
  mvprintw(top + 5, 24, "%s", status_.c_str());

  // The terminal's last lines.
  const int serial_top = top + 7;
  int rows = 0;
  int cols = 0;
  getmaxyx(stdscr, rows, cols);
  const int serial_rows = std::max(1, rows - serial_top - 3);
  mvprintw(serial_top, 0, "-- serial (230400 8N1) --");
  if (view_.serial_bytes) {
    // Long lines (a report's vector) wrap; the newest rows stay in view.
    const auto width = static_cast<std::size_t>(std::max(1, cols - 1));
    std::vector<std::string> wrapped;
    for (const std::string &line : last_serial_lines(
             view_.serial_bytes(), static_cast<std::size_t>(serial_rows))) {
      for (std::size_t at = 0; at == 0 || at < line.size(); at += width) {
        wrapped.push_back(line.substr(at, width));
      }
    }
    const std::size_t shown =
        std::min(wrapped.size(), static_cast<std::size_t>(serial_rows));
    int y = serial_top + 1;
    for (std::size_t i = wrapped.size() - shown; i < wrapped.size(); ++i) {
      mvaddstr(y++, 0, wrapped[i].c_str());
    }
  }
  mvprintw(rows - 1, 0,
           "u/Up BP_UP  d/Down BP_Down  r/Right regul  b bounce  "
           "space pause  +/- speed  q quit");
  refresh();
}

} // namespace sim
