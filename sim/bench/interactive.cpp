/*
 * Runs the bench live in a curses terminal. The pacer's frame event drives everything from inside
 * the bench's run: InteractiveBench::on_frame passes the bench's events to the view, reads the
 * keys, waits there while paused and redraws when due, and then the pacer sleeps until the wall
 * clock has caught up. TerminalView only remembers the latest values it was told, and its draw()
 * paints them all afresh. The curses session must exist before the first frame, since frames read
 * keys and draw.
 */
#include "interactive.h"

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <curses.h>
#include <thread>
#include <unistd.h>

namespace sim {
namespace {

// The handler does nothing but set this flag; on_frame polls it, so neither curses nor the bench
// is touched from inside a signal handler.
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
    // With no key waiting, getch() returns ERR at once, which ends the loop in read_keys; a
    // blocking read would stop the bench until someone typed.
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
    // The terminal is restored before the old handlers return: a signal arriving in between only
    // sets the flag and cannot end the process in screen mode.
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

SerialTail::SerialTail(std::size_t lines, std::size_t width)
    : max_lines_(lines), max_width_(width) {}

// lines_ always holds at least one string, and its last one is the line still being received.
void SerialTail::add(std::uint8_t byte) {
  const char c = static_cast<char>(byte);
  if (c == '\n' || c == '\r') {
    // A pair of different line-end characters is one line end.
    if (last_end_ != 0 && last_end_ != c) {
      // Forgetting the pair here makes CR LF CR LF two line ends, as the second CR starts a new
      // pair. LF LF is two line ends as well, since equal characters do not pair.
      last_end_ = 0;
      return;
    }
    last_end_ = c;
    lines_.emplace_back();
    if (lines_.size() > max_lines_) {
      lines_.pop_front();
    }
    return;
  }
  last_end_ = 0;
  std::string &line = lines_.back();
  // The rest of an overlong line is dropped until its line end, which bounds the memory.
  if (line.size() >= max_width_) {
    return;
  }
  if (c == '\t' || (c >= ' ' && c < 127)) {
    line.push_back(c);
  } else {
    line += '?';
  }
}

// The line in progress counts only once it has text: with "a", "b", "c" and an empty last line,
// last(2) gives "b" and "c".
std::vector<std::string> SerialTail::last(std::size_t count) const {
  std::size_t end = lines_.size();
  if (lines_.back().empty()) {
    --end;
  }
  const std::size_t begin = end > count ? end - count : 0;
  return {lines_.begin() + static_cast<long>(begin),
          lines_.begin() + static_cast<long>(end)};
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

// At infinite speed the division in pace() gives zero, so the target is the anchor itself and no
// frame sleeps. Doubling or halving it leaves it infinite.
void RealTimePacer::set_speed(double speed) {
  // Infinite: as fast as the host runs.
  speed_ = std::isinf(speed) ? speed : std::clamp(speed, kMinSpeed, kMaxSpeed);
  // Without a new anchor the new factor would apply to time already run: 10 s done at x1, then
  // judged at x0.5, would put the target 20 s after the anchor and cause a 10 s sleep.
  anchor();
}

void RealTimePacer::anchor() {
  wall_anchor_ = Clock::now();
  sim_anchor_ = bench_.now();
}

// The callback runs before pacing so that the wall time it takes comes out of the sleep. Each
// frame arms the next one.
void RealTimePacer::on_frame() {
  if (each_frame_) {
    each_frame_();
  }
  pace();
  frame_.arm_in(kFrame);
}

// Half a second of bench time since the anchor at speed 2 is due 0.25 s after the wall anchor. A
// lag of up to kMaxLag is made up by skipping sleeps; a longer one is written off.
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

void TerminalView::screen_changed(const OledModule &,
                                  const std::array<std::string, 4> &lines) {
  lines_ = lines;
}

void TerminalView::leds_changed(std::uint8_t pattern) {
  leds_ = pattern;
}

void TerminalView::serial_received(std::uint8_t byte) {
  serial_.add(byte);
}

void TerminalView::state_changed(int state) {
  state_ = state;
}

void TerminalView::motor_changed(const MotorReading &motor) {
  motor_ = motor;
}

void TerminalView::time_passed(Time now) {
  now_ = now;
}

InteractiveBench::InteractiveBench(Bench &bench, InteractiveOptions options)
    : bench_(bench), feed_(bench, view_), bounce_(options.bounce),
      pacer_(bench, options.speed) {}

// Returns 2 without a terminal, 0 when the user or a signal ended the run, and 1 when it stopped
// for another reason.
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
    // The inner scope ends the session before the messages below are printed, so they land on the
    // restored terminal.
    CursesSession session;
    pacer_.start([this] { on_frame(); });
    // The script is empty and the time limit is kNever, so leaving is up to on_frame's stop() or a
    // stop of the bench itself.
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

void InteractiveBench::read_keys() {
  for (int key = getch(); key != ERR; key = getch()) {
    handle_key(key);
  }
}

void InteractiveBench::on_frame() {
  feed_.frame();
  read_keys();
  // Bench time stands still because this frame does not return. Keys are still read, so the pause
  // can be ended or the program left.
  while (paused_ && !quit_ && g_signalled == 0) {
    draw();
    napms(30);
    read_keys();
    // Moves the anchor along with the pause; otherwise the bench would hurry afterwards to make up
    // the time.
    pacer_.anchor();
  }
  if (quit_ || g_signalled != 0) {
    // A signal is turned into an ordinary quit, so run() reports it and returns 0 as for the q
    // key.
    quit_ = true;
    bench_.machine().stop(StopReason::ScriptDone, "left by the user");
  }
  // Frames come every 2 ms of bench time, so at x1 only about one in twenty redraws.
  if (Clock::now() - last_draw_ >= kDrawPeriod) {
    draw();
  }
}

// The documented keys only: Escape, which starts many keys' sequences, does
// nothing by itself.
void InteractiveBench::handle_key(int key) {
  switch (key) {
  case 'u':
  case 'U':
  case KEY_UP:
    bench_.buttons.press(Button::Up, bounce_);
    status_ = "BP_UP pressed";
    break;
  case 'd':
  case 'D':
  case KEY_DOWN:
    bench_.buttons.press(Button::Down, bounce_);
    status_ = "BP_Down pressed";
    break;
  case 'r':
  case 'R':
  case KEY_RIGHT:
  case KEY_LEFT:
    bench_.buttons.press(Button::Regul, bounce_);
    status_ = "regulation button pressed";
    break;
  case 'b':
  case 'B':
    // Switching bounce back on gives kBounceEdges, not the count from the options: a start with 5
    // goes to 0, then to 3.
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
  case 3: // Ctrl-C
    quit_ = true;
    break;
  default:
    break;
  }
  // Draws at once, without waiting for kDrawPeriod, so that a key's effect shows immediately.
  draw();
}

void InteractiveBench::draw() {
  last_draw_ = Clock::now();
  view_.draw({pacer_.speed(), paused_, status_});
}

void TerminalView::draw(const Status &status) {
  erase();
  const double t = static_cast<double>(now_) / kSecond;
  mvprintw(0, 0, "Veltrano bench   t = %9.3f s   speed x%-6g %-8s etat %d", t,
           status.speed, status.paused ? "PAUSED" : "", state_);

  // The panel, as a person reads it.
  const int top = 2;
  mvprintw(top, 0, "+-- OLED -----------+");
  for (int i = 0; i < 4; ++i) {
    attron(COLOR_PAIR(2));
    // The text is both padded and cut to 17 characters, which keeps the right border in line with
    // the 21-column frame.
    mvprintw(top + 1 + i, 0, "| %-17.17s |",
             lines_[static_cast<std::size_t>(i)].c_str());
    attroff(COLOR_PAIR(2));
  }
  mvprintw(top + 5, 0, "+-------------------+");

  // The bar, LED 0 first, as on the board.
  mvprintw(top, 24, "LEDs ");
  for (int n = 0; n < 8; ++n) {
    const bool lit = ((leds_ >> n) & 1U) != 0;
    if (lit) {
      attron(COLOR_PAIR(1) | A_BOLD);
    }
    addstr(lit ? "#" : ".");
    if (lit) {
      attroff(COLOR_PAIR(1) | A_BOLD);
    }
  }
  printw("  (0x%02X)", leds_);
  mvprintw(top + 2, 24, "Motor  duty %5.1f %%  %s", 100.0 * motor_.duty,
           motor_.direction > 0   ? "run"
           : motor_.direction < 0 ? "reverse"
                                  : "not driven");
  mvprintw(top + 3, 24, "       speed %6.0f counts", motor_.speed_counts);
  mvprintw(top + 5, 24, "%s", status.text.c_str());

  // The terminal's last lines.
  const int serial_top = top + 7;
  int rows = 0;
  int cols = 0;
  getmaxyx(stdscr, rows, cols);
  // On 24 rows this leaves 12: the serial heading is on row 9, the text on 10 to 21, and the key
  // help on 23. A tiny window still gets one row.
  const int serial_rows = std::max(1, rows - serial_top - 3);
  mvprintw(serial_top, 0, "-- serial (230400 8N1) --");
  // Long lines (a report's vector) wrap; the newest rows stay in view.
  const auto width = static_cast<std::size_t>(std::max(1, cols - 1));
  std::vector<std::string> wrapped;
  for (const std::string &line :
       serial_.last(static_cast<std::size_t>(serial_rows))) {
    // The test for zero gives an empty line its own row. At width 79, a line of 200 characters
    // becomes rows of 79, 79 and 42. The width is at least 1, or this loop would not advance.
    for (std::size_t at = 0; at == 0 || at < line.size(); at += width) {
      wrapped.push_back(line.substr(at, width));
    }
  }
  // Each line gives at least one row, so the lines fetched are enough to fill the area; wrapping
  // may give more, and then the oldest rows are left out.
  const std::size_t shown =
      std::min(wrapped.size(), static_cast<std::size_t>(serial_rows));
  int y = serial_top + 1;
  for (std::size_t i = wrapped.size() - shown; i < wrapped.size(); ++i) {
    mvaddstr(y++, 0, wrapped[i].c_str());
  }
  mvprintw(rows - 1, 0,
           "u/Up BP_UP  d/Down BP_Down  r/Right regul  b bounce  "
           "space pause  +/- speed  q quit");
  refresh();
}

} // namespace sim
