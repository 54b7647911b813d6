/*
 * Encodes and decodes packets of GDB's remote serial protocol. Replies are framed as
 * `$payload#sum`, with helpers for binary escapes and for hex in memory order or plain number
 * order. Incoming characters go one at a time through PacketReader::feed(), which moves from idle
 * through the payload to two checksum digits and reports how the packet ended. The payload is
 * collected as received, with its escapes still in it.
 */
#include "rsp_packet.h"

namespace sim::gdb {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

int hex_value(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// `*` is included because GDB takes it in a reply as a run-length mark.
bool needs_escape(char c) {
  return c == '#' || c == '$' || c == '}' || c == '*';
}

} // namespace

std::uint8_t checksum(std::string_view payload) {
  unsigned sum = 0;
  for (char c : payload) {
    sum += static_cast<unsigned char>(c);
  }
  return static_cast<std::uint8_t>(sum & 0xFFU);
}

// The payload goes in as it is, so binary data must be escaped beforehand. `OK` sums to 0x4F +
// 0x4B = 0x9A and becomes `$OK#9a`.
std::string frame(std::string_view payload) {
  const std::uint8_t sum = checksum(payload);
  std::string out;
  out.reserve(payload.size() + 4);
  out.push_back('$');
  out.append(payload);
  out.push_back('#');
  out.push_back(kDigits[sum >> 4]);
  out.push_back(kDigits[sum & 0xFU]);
  return out;
}

std::string escape_binary(std::string_view data) {
  std::string out;
  out.reserve(data.size());
  for (char c : data) {
    if (needs_escape(c)) {
      out.push_back('}');
      // `#` (0x23) goes out as `}` followed by 0x03.
      out.push_back(static_cast<char>(c ^ 0x20));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string unescape_binary(std::string_view data) {
  std::string out;
  out.reserve(data.size());
  for (std::size_t i = 0; i < data.size(); ++i) {
    // A `}` at the very end has nothing to escape and is kept.
    if (data[i] == '}' && i + 1 < data.size()) {
      out.push_back(static_cast<char>(data[++i] ^ 0x20));
    } else {
      out.push_back(data[i]);
    }
  }
  return out;
}

std::string to_hex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xFU]);
  }
  return out;
}

bool from_hex(std::string_view hex, std::string &bytes) {
  if (hex.size() % 2 != 0) {
    return false;
  }
  bytes.clear();
  bytes.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = hex_value(hex[i]);
    const int lo = hex_value(hex[i + 1]);
    if (hi < 0 || lo < 0) {
      // The bytes decoded so far remain in `bytes`, so it is meaningful only after a true return.
      return false;
    }
    bytes.push_back(static_cast<char>(hi * 16 + lo));
  }
  return true;
}

// Lowest byte first: 0x08000100 in 4 bytes gives `00010008`.
std::string le_hex(std::uint64_t value, unsigned bytes) {
  std::string out;
  for (unsigned i = 0; i < bytes; ++i) {
    const auto b = static_cast<unsigned>((value >> (8 * i)) & 0xFFU);
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xFU]);
  }
  return out;
}

bool parse_le_hex(std::string_view hex, std::uint64_t &value) {
  std::string bytes;
  if (hex.empty() || hex.size() > 16 || !from_hex(hex, bytes)) {
    return false;
  }
  value = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    value |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i]))
             << (8 * i);
  }
  return true;
}

bool parse_number(std::string_view hex, std::uint64_t &value) {
  // Sixteen digits just fill 64 bits, so the value cannot overflow. The most significant digit
  // comes first: `1f` is 1 * 16 + 15 = 31.
  if (hex.empty() || hex.size() > 16) {
    return false;
  }
  value = 0;
  for (char c : hex) {
    const int d = hex_value(c);
    if (d < 0) {
      return false;
    }
    value = value * 16 + static_cast<unsigned>(d);
  }
  return true;
}

PacketReader::Event PacketReader::feed(char c) {
  switch (state_) {
  case State::Idle:
    switch (c) {
    case '$':
      payload_.clear();
      sum_ = 0;
      overflow_ = false;
      state_ = State::Payload;
      return Event::None;
    case '+':
      return Event::Ack;
    case '-':
      return Event::Nack;
    case '\x03':
      return Event::Interrupt;
    default:
      return Event::None; // line noise between packets
    }
  case State::Payload:
    if (c == '#') {
      state_ = State::Check1;
    } else if (c == '$') {
      // A packet restarted before the last one ended: keep the new one.
      payload_.clear();
      sum_ = 0;
      overflow_ = false;
    } else {
      // The sum covers escaped bytes as they were sent, before any unescaping, and wraps at 256.
      sum_ = static_cast<std::uint8_t>(sum_ + static_cast<unsigned char>(c));
      if (payload_.size() < kMaxPacket) {
        payload_.push_back(c);
      } else {
        // The rest is still read up to `#`, so that it is not taken for input between packets.
        overflow_ = true;
      }
    }
    return Event::None;
  case State::Check1: {
    const int d = hex_value(c);
    if (d < 0) {
      state_ = State::Idle;
      payload_.clear();
      return Event::BadChecksum;
    }
    received_ = static_cast<std::uint8_t>(d << 4);
    state_ = State::Check2;
    return Event::None;
  }
  case State::Check2: {
    // Set before the checks, so each outcome leaves the reader ready for the next packet.
    state_ = State::Idle;
    const int d = hex_value(c);
    // Tested first, because a cut payload must not be handed out even when the checksum matches.
    if (overflow_) {
      payload_.clear();
      return Event::Overflow;
    }
    if (d < 0 || static_cast<std::uint8_t>(received_ | d) != sum_) {
      payload_.clear();
      return Event::BadChecksum;
    }
    // payload_ stays filled until the next `$` clears it.
    return Event::Packet;
  }
  }
  return Event::None;
}

} // namespace sim::gdb
