/*
 * Turns the debugger's packets into calls on a DebugTarget and the results into reply packets.
 * receive() feeds each byte to the PacketReader; a complete packet goes through on_packet() to
 * dispatch(), which picks a handler by the first letter and returns the reply text for
 * send_packet() to frame. A handler that sends its own answer, or has none to give, clears
 * `reply`. A resume keeps control inside its handler until the target stops, and that stop is kept
 * for a later `?`. Once end_ is set, further bytes are dropped.
 */
#include "session.h"

#include <cstdio>
#include <vector>

#include "target_description.h"

namespace sim::gdb {
namespace {

constexpr const char *kThread = "thread:1;";

// substr() clamps to the length of `s`, so a shorter string compares unequal instead of reading
// past its end.
bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// "ADDR,LEN" with an optional tail after `stop` (`:` for M/X).
bool parse_address_length(std::string_view args, std::uint64_t &address,
                          std::uint64_t &length, std::string_view *rest) {
  const std::size_t comma = args.find(',');
  if (comma == std::string_view::npos) {
    return false;
  }
  std::string_view len = args.substr(comma + 1);
  // A caller that passes `rest` requires the colon: `20000000,4:0a0b0c0d` gives address
  // 0x20000000, length 4 and rest `0a0b0c0d`.
  if (rest != nullptr) {
    const std::size_t colon = len.find(':');
    if (colon == std::string_view::npos) {
      return false;
    }
    *rest = len.substr(colon + 1);
    len = len.substr(0, colon);
  }
  // The bounds let callers cast both values to 32 bits and size a buffer from the length. The
  // qXfer reads use the same form for offset and length.
  return parse_number(args.substr(0, comma), address) &&
         parse_number(len, length) && address <= 0xFFFFFFFFULL &&
         length <= kMaxPacket;
}

// A thread id of the one thread: 1, or 0 and -1 (any, all); with its
// process in the multiprocess form `pPID.TID`.
bool one_of_our_threads(std::string_view id) {
  auto ours = [](std::string_view n) {
    std::uint64_t v = 0;
    return n == "-1" || (parse_number(n, v) && v <= 1);
  };
  if (!id.empty() && id[0] == 'p') {
    const std::size_t dot = id.find('.');
    // `p1.-1` has its dot at index 2, so the process is the one character `1` and the thread is
    // `-1`. Without a dot only the process is checked.
    return ours(id.substr(1,
                          dot == std::string_view::npos ? id.npos : dot - 1)) &&
           (dot == std::string_view::npos || ours(id.substr(dot + 1)));
  }
  return ours(id);
}

// The table is indexed unchecked, so `n` must be below reg::kCount. A 32-bit register gives 4
// bytes, which the packets carry as 8 hex digits.
unsigned register_bytes(int n) {
  return kCortexM4fRegisters[static_cast<std::size_t>(n)].bits / 8;
}

} // namespace

// Keeps the framed bytes for a resend. The bare `+` and `-` go straight to the channel, so they
// never replace the packet a Nack asks for.
void Session::send_packet(std::string_view payload) {
  last_sent_ = frame(payload);
  channel_.send(last_sent_);
}

void Session::receive(std::string_view bytes) {
  for (char c : bytes) {
    // Tested for each byte, since a packet earlier in the same buffer may have ended the session.
    if (end_ != End::None) {
      return;
    }
    switch (reader_.feed(c)) {
    case PacketReader::Event::Packet:
      // Acknowledged before it is handled: a resume may run for long, and the debugger would
      // otherwise take the packet for lost.
      if (ack_mode_) {
        channel_.send("+");
      }
      on_packet(reader_.payload());
      break;
    case PacketReader::Event::BadChecksum:
    case PacketReader::Event::Overflow:
      if (ack_mode_) {
        channel_.send("-");
      }
      break;
    case PacketReader::Event::Nack:
      // Before the first packet there is nothing to repeat.
      if (ack_mode_ && !last_sent_.empty()) {
        channel_.send(last_sent_);
      }
      break;
    case PacketReader::Event::Interrupt: {
      // The core is already halted: say so again.
      StopEvent halted;
      // last_stop_ is left alone, so a later `?` still reports the stop that really happened.
      halted.signal = kSigInt;
      send_packet(stop_reply(halted));
      break;
    }
    case PacketReader::Event::Ack:
    case PacketReader::Event::None:
      break;
    }
  }
}

// An end already recorded is kept, so a connection closing after a detach or a kill does not
// detach the target again.
void Session::disconnected() {
  if (end_ == End::None) {
    end_ = End::Disconnected;
    target_.detach();
  }
}

void Session::on_packet(const std::string &payload) {
  // An empty answer is still sent, as `$#00`, which tells GDB that the packet is not supported.
  // Only a handler that clears `reply` keeps on_packet() silent.
  bool reply = true;
  const std::string answer = dispatch(payload, reply);
  if (reply) {
    send_packet(answer);
  }
  if (payload == "QStartNoAckMode") {
    ack_mode_ = false; // after the OK, which is still acknowledged
  }
}

std::string Session::dispatch(std::string_view p, bool &reply) {
  if (p.empty()) {
    return "";
  }
  const std::string_view args = p.substr(1);
  switch (p[0]) {
  case '?':
    return stop_reply(last_stop_);
  case 'g':
    return read_registers();
  case 'G':
    return write_registers(args);
  case 'p':
    return read_register(args);
  case 'P':
    return write_register(args);
  case 'm':
    return read_memory(args);
  case 'M':
    return write_memory(args, false);
  case 'X':
    return write_memory(args, true);
  case 'Z':
    return breakpoint(args, true);
  case 'z':
    return breakpoint(args, false);
  case 'c':
  case 'C': // the signal to deliver is dropped: a core has none
    return resume(false);
  case 's':
  case 'S':
    return resume(true);
  case 'b': // bs, bc: the core run backwards
    return args == "s" || args == "c" ? resume(args == "s", true) : "";
  case 'H':
    // Hg and Hc select the thread of later commands: ours is the only one.
    return args.size() >= 2 && (args[0] == 'g' || args[0] == 'c') &&
                   one_of_our_threads(args.substr(1))
               ? "OK"
               : "E01";
  case 'T':
    // The question is about one particular thread, so the any and all ids that `H` accepts are
    // refused.
    return args == "1" || args == "p1.1" ? "OK" : "E01";
  case 'D':
    // The OK goes out before the target is let go, and clearing `reply` keeps on_packet() from
    // sending a second answer.
    end_ = End::Detached;
    send_packet("OK");
    reply = false;
    target_.detach();
    return "";
  case 'k':
    // The protocol defines no reply to `k`, unlike vKill below.
    end_ = End::Killed;
    reply = false;
    target_.kill();
    return "";
  case 'q':
  case 'Q':
    return query(p);
  case 'v':
    return v_packet(p, reply);
  default:
    return ""; // not supported
  }
}

std::string Session::query(std::string_view p) {
  if (starts_with(p, "qSupported")) {
    // What GDB announces decides whether stop_reply() may name a breakpoint as the reason for a
    // stop.
    gdb_swbreak_ = p.find("swbreak+") != std::string_view::npos;
    gdb_hwbreak_ = p.find("hwbreak+") != std::string_view::npos;
    char size[16];
    // The size is written in hex, as GDB reads it: 0x4000 becomes `4000`.
    std::snprintf(size, sizeof size, "%zx", kMaxPacket);
    // The memory map and reverse execution are offered only if the target has them, so GDB does
    // not ask for them in vain.
    return std::string("PacketSize=") + size +
           ";qXfer:features:read+;QStartNoAckMode+;swbreak+;hwbreak+;"
           "vContSupported+" +
           (target_.memory_map().empty() ? "" : ";qXfer:memory-map:read+") +
           (target_.can_reverse() ? ";ReverseStep+;ReverseContinue+" : "");
  }
  if (p == "QStartNoAckMode") {
    return "OK";
  }
  if (starts_with(p, "qXfer:features:read:")) {
    // 20 is the length of the prefix; what remains looks like `target.xml:0,ffb`.
    return features(p.substr(20));
  }
  if (starts_with(p, "qXfer:memory-map:read::")) {
    // The annex between the last two colons is empty, so only offset and length remain after 23
    // characters.
    return memory_map(p.substr(23));
  }
  if (starts_with(p, "qRcmd,")) {
    std::string command;
    if (!from_hex(p.substr(6), command)) {
      return "E01";
    }
    const std::string text = target_.monitor(command);
    // A command without output answers OK, because an empty reply would mean that qRcmd is
    // unsupported.
    return text.empty() ? "OK" : to_hex(text);
  }
  if (p == "qAttached") {
    return "1"; // quitting GDB detaches: the bench runs on
  }
  if (p == "qC") {
    return "QC1";
  }
  if (p == "qfThreadInfo") {
    // The thread list comes in parts: `m1` names the only thread, and the `l` that answers
    // qsThreadInfo ends the list.
    return "m1";
  }
  if (p == "qsThreadInfo") {
    return "l";
  }
  if (starts_with(p, "qSymbol")) {
    // OK tells GDB that no symbol needs to be looked up.
    return "OK";
  }
  return "";
}

std::string Session::features(std::string_view args) const {
  // "target.xml:OFFSET,LENGTH"
  const std::size_t colon = args.find(':');
  if (colon == std::string_view::npos ||
      args.substr(0, colon) != "target.xml") {
    return "E00";
  }
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  if (!parse_address_length(args.substr(colon + 1), offset, length, nullptr)) {
    return "E00";
  }
  // Built on the first request and reused for the later parts.
  static const std::string xml = cortex_m4f_target_xml();
  return xfer_part(xml, offset, length);
}

std::string Session::memory_map(std::string_view args) const {
  // "OFFSET,LENGTH"
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  // Fetched anew for each part, so the target must return the same text throughout a transfer for
  // the offsets to fit.
  const std::string xml = target_.memory_map();
  if (xml.empty() || !parse_address_length(args, offset, length, nullptr)) {
    return "E00";
  }
  return xfer_part(xml, offset, length);
}

// Returns one part of a document, led by `m` if more follows or `l` if it is the last. With 10000
// bytes and a requested length of 0x4000, offset 0 yields `m` and 8192 bytes, and offset 8192
// yields `l` and the other 1808.
std::string Session::xfer_part(const std::string &xml, std::uint64_t offset,
                               std::uint64_t length) {
  // An offset at or past the end gets an empty last part; substr() would throw for one past the
  // end.
  if (offset >= xml.size()) {
    return "l";
  }
  // Escaping may double some bytes: keep the reply within the packet size.
  length = std::min<std::uint64_t>(length, kMaxPacket / 2);
  const std::string part = xml.substr(offset, length);
  // Counted in unescaped bytes, as are GDB's offsets.
  const bool last = offset + part.size() >= xml.size();
  return (last ? "l" : "m") + escape_binary(part);
}

std::string Session::read_registers() {
  std::string out;
  for (int n = 0; n < reg::kCount; ++n) {
    std::uint64_t v = 0;
    if (target_.read_register(n, v)) {
      out += le_hex(v, register_bytes(n));
    } else {
      // A register that cannot be read still fills its place with `x` digits, since GDB finds each
      // value by its position alone.
      out.append(register_bytes(n) * 2, 'x');
    }
  }
  return out;
}

// Takes the digits in the order read_registers() writes them. A packet may stop early at a
// register boundary. Values are written as they are parsed, so an error part way leaves the
// earlier registers changed.
std::string Session::write_registers(std::string_view hex) {
  std::size_t at = 0;
  for (int n = 0; n < reg::kCount && at < hex.size(); ++n) {
    const std::size_t width = register_bytes(n) * 2;
    std::uint64_t v = 0;
    if (at + width > hex.size() || !parse_le_hex(hex.substr(at, width), v) ||
        !target_.write_register(n, v)) {
      return "E01";
    }
    at += width;
  }
  // Digits left over after the last register are an error.
  return at == hex.size() ? "OK" : "E01";
}

std::string Session::read_register(std::string_view args) {
  std::uint64_t n = 0;
  std::uint64_t v = 0;
  // The number is hex: `p10` asks for register 16, the xPSR.
  if (!parse_number(args, n) || n >= reg::kCount) {
    return "E01";
  }
  const int r = static_cast<int>(n);
  if (!target_.read_register(r, v)) {
    return std::string(register_bytes(r) * 2, 'x');
  }
  return le_hex(v, register_bytes(r));
}

// Takes `N=VALUE` with the value's lowest byte first: `P0=78563412` writes 0x12345678 to r0.
std::string Session::write_register(std::string_view args) {
  const std::size_t eq = args.find('=');
  std::uint64_t n = 0;
  std::uint64_t v = 0;
  if (eq == std::string_view::npos || !parse_number(args.substr(0, eq), n) ||
      n >= reg::kCount) {
    return "E01";
  }
  const std::string_view value = args.substr(eq + 1);
  // The value must fill the register exactly; neither a short nor a long one is adjusted.
  if (value.size() != register_bytes(static_cast<int>(n)) * 2 ||
      !parse_le_hex(value, v)) {
    return "E01";
  }
  return target_.write_register(static_cast<int>(n), v) ? "OK" : "E01";
}

std::string Session::read_memory(std::string_view args) {
  std::uint64_t address = 0;
  std::uint64_t length = 0;
  if (!parse_address_length(args, address, length, nullptr)) {
    return "E01";
  }
  // Each byte takes two digits, so 0x2000 bytes fill the 0x4000 of a packet. A longer request gets
  // a shorter answer, which the protocol allows.
  length = std::min<std::uint64_t>(length, kMaxPacket / 2);
  std::vector<std::uint8_t> buf(length);
  if (!target_.read_memory(static_cast<std::uint32_t>(address), buf)) {
    // E0E says that the target refused the access, while E01 marks a malformed request;
    // write_memory() makes the same distinction.
    return "E0E";
  }
  return to_hex(
      std::string_view(reinterpret_cast<const char *>(buf.data()), buf.size()));
}

std::string Session::write_memory(std::string_view args, bool binary) {
  std::uint64_t address = 0;
  std::uint64_t length = 0;
  std::string_view data;
  if (!parse_address_length(args, address, length, &data)) {
    return "E01";
  }
  std::string bytes;
  if (binary) {
    bytes = unescape_binary(data);
  } else if (!from_hex(data, bytes)) {
    return "E01";
  }
  // Compared after decoding, because escapes make binary data longer on the wire. An `X` of length
  // 0, with which GDB probes for support, passes with an empty span.
  if (bytes.size() != length) {
    return "E01";
  }
  const std::span<const std::uint8_t> span(
      reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size());
  return target_.write_memory(static_cast<std::uint32_t>(address), span)
             ? "OK"
             : "E0E";
}

std::string Session::breakpoint(std::string_view p, bool insert) {
  // "TYPE,ADDR,KIND"
  if (p.size() < 2 || p[1] != ',') {
    return "E01";
  }
  BreakKind kind{};
  switch (p[0]) {
  case '0':
    kind = BreakKind::Software;
    break;
  case '1':
    kind = BreakKind::Hardware;
    break;
  case '2':
    kind = BreakKind::WriteWatch;
    break;
  case '3':
    kind = BreakKind::ReadWatch;
    break;
  case '4':
    kind = BreakKind::AccessWatch;
    break;
  default:
    // An empty reply means that the type is unsupported, whereas E01 would mean that this one
    // request failed.
    return "";
  }
  std::string_view rest = p.substr(2);
  const std::size_t semi = rest.find(';'); // conditions: not supported
  // Without a semicolon `semi` is npos, and the whole string is kept.
  rest = rest.substr(0, semi);
  std::uint64_t address = 0;
  std::uint64_t length = 0;
  if (!parse_address_length(rest, address, length, nullptr)) {
    return "E01";
  }
  const auto a = static_cast<std::uint32_t>(address);
  const auto l = static_cast<std::uint32_t>(length);
  // A breakpoint's kind is the instruction's size (2, or 3 and 4 for a
  // 32-bit one); a watchpoint watches at least a byte.
  const bool watch = kind != BreakKind::Software && kind != BreakKind::Hardware;
  const bool sound = watch ? l != 0 : l >= 2 && l <= 4;
  if (!sound) {
    return "E01";
  }
  const bool ok = insert ? target_.insert_break(kind, a, l)
                         : target_.remove_break(kind, a, l);
  return ok ? "OK" : "E01";
}

std::string Session::resume(bool step, bool backwards) {
  // Handed to the target to poll during the run; a true result asks it to halt.
  const std::function<bool()> interrupted = [this] {
    return channel_.interrupt_requested();
  };
  last_stop_ = backwards ? target_.reverse(step, interrupted)
                         : target_.resume(step, interrupted);
  // The session ends here, yet the exit reply still goes out, because receive() looks at end_ only
  // before the next byte.
  if (last_stop_.cause == StopEvent::Cause::Exited) {
    end_ = End::Exited;
  }
  // Must precede the stop reply: GDB accepts `O` packets only while it still waits for the stop.
  if (!last_stop_.message.empty()) {
    send_packet("O" + to_hex(last_stop_.message)); // console output
  }
  return stop_reply(last_stop_);
}

std::string Session::v_packet(std::string_view p, bool &reply) {
  if (p == "vCont?") {
    return "vCont;c;C;s;S";
  }
  if (starts_with(p, "vCont;")) {
    // One thread: the first action decides; every action must be sound.
    std::string_view rest = p.substr(6);
    // Stays 0 until an action has passed its checks. `vCont;s:1;c` steps, as the `c` is meant for
    // other threads.
    char first = 0;
    while (true) {
      const std::size_t semi = rest.find(';');
      std::string_view action = rest.substr(0, semi);
      const std::size_t colon = action.find(':');
      if (colon != std::string_view::npos) {
        if (!one_of_our_threads(action.substr(colon + 1))) {
          return "E01";
        }
        action = action.substr(0, colon);
      }
      std::uint64_t signal = 0;
      const bool plain = action == "c" || action == "s";
      // The signal must be two hex digits, as in `C05`. It is parsed only to check the form and
      // then dropped.
      const bool with_signal = action.size() == 3 &&
                               (action[0] == 'C' || action[0] == 'S') &&
                               parse_number(action.substr(1), signal);
      if (!plain && !with_signal) {
        return "E01";
      }
      if (first == 0) {
        // Setting bit 0x20 makes the letter lower case: `C` (0x43) becomes `c` (0x63), and `S`
        // becomes `s`.
        first = static_cast<char>(action[0] | 0x20); // c or s
      }
      if (semi == std::string_view::npos) {
        break;
      }
      rest = rest.substr(semi + 1);
    }
    return resume(first == 's');
  }
  if (starts_with(p, "vFlash")) {
    return flash_packet(p);
  }
  if (starts_with(p, "vKill")) {
    // Like a detach, the kill is confirmed before the target acts on it.
    end_ = End::Killed;
    send_packet("OK");
    reply = false;
    target_.kill();
    return "";
  }
  return ""; // vMustReplyEmpty and everything else
}

// GDB sends the erases first, then the writes, then one vFlashDone, whose answer reports whether
// the target could finish the job.
std::string Session::flash_packet(std::string_view p) {
  if (p == "vFlashDone") {
    return target_.flash_done() ? "OK" : "E01";
  }
  std::uint64_t address = 0;
  std::uint64_t length = 0;
  if (starts_with(p, "vFlashErase:")) {
    // An erase may span more than a packet's size: its own parse.
    const std::string_view args = p.substr(12);
    const std::size_t comma = args.find(',');
    if (comma == std::string_view::npos ||
        !parse_number(args.substr(0, comma), address) ||
        !parse_number(args.substr(comma + 1), length) ||
        address + length > 0x100000000ULL) {
      return "E01";
    }
    return target_.flash_erase(static_cast<std::uint32_t>(address),
                               static_cast<std::uint32_t>(length))
               ? "OK"
               : "E01";
  }
  if (starts_with(p, "vFlashWrite:")) {
    const std::string_view args = p.substr(12);
    const std::size_t colon = args.find(':');
    if (colon == std::string_view::npos ||
        !parse_number(args.substr(0, colon), address) ||
        address > 0xFFFFFFFFULL) {
      return "E01";
    }
    // The packet carries no length: the size is whatever remains after the escapes are removed.
    const std::string bytes = unescape_binary(args.substr(colon + 1));
    // The last byte may sit at 0xFFFFFFFF, but the data must not run past it.
    if (address + bytes.size() > 0x100000000ULL) {
      return "E01";
    }
    const std::span<const std::uint8_t> span(
        reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size());
    return target_.flash_write(static_cast<std::uint32_t>(address), span)
               ? "OK"
               : "E01";
  }
  return "";
}

// Builds `W` with the exit code, or `T` with the signal, an optional reason and the thread. Signal
// 5 with no reason gives `T05thread:1;`, and a write watchpoint hit at 0x20000000 gives
// `T05watch:20000000;thread:1;`.
std::string Session::stop_reply(const StopEvent &e) const {
  char head[8];
  if (e.cause == StopEvent::Cause::Exited) {
    // Masked to one byte so that two digits always suffice: -1 is sent as `Wff`.
    std::snprintf(head, sizeof head, "W%02x", e.exit_code & 0xFF);
    return head;
  }
  std::snprintf(head, sizeof head, "T%02x", e.signal & 0xFF);
  std::string out = head;
  switch (e.cause) {
  case StopEvent::Cause::Watch: {
    char watch[24];
    const char *name = e.watch == BreakKind::ReadWatch     ? "rwatch"
                       : e.watch == BreakKind::AccessWatch ? "awatch"
                                                           : "watch";
    std::snprintf(watch, sizeof watch, "%s:%x;", name,
                  static_cast<unsigned>(e.address));
    out += watch;
    break;
  }
  case StopEvent::Cause::SoftwareBreak:
    // Named only if GDB said in qSupported that it understands the reason; otherwise it sees a
    // plain signal.
    if (gdb_swbreak_) {
      out += "swbreak:;";
    }
    break;
  case StopEvent::Cause::HardwareBreak:
    if (gdb_hwbreak_) {
      out += "hwbreak:;";
    }
    break;
  case StopEvent::Cause::HistoryStart:
    // Tells GDB that the run backwards reached the start of the recorded history.
    out += "replaylog:begin;";
    break;
  default:
    break;
  }
  return out + kThread;
}

} // namespace sim::gdb
