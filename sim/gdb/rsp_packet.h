// Framing of the GDB remote serial protocol: `$payload#cs` packets, the
// `+`/`-` acknowledgements and the 0x03 interrupt byte.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sim::gdb {

// Largest payload accepted or sent (the PacketSize we announce, in bytes).
constexpr std::size_t kMaxPacket = 0x4000;

std::uint8_t checksum(std::string_view payload);
// `$payload#cs`; the payload must already be escaped where it is binary.
std::string frame(std::string_view payload);
// Binary data for a reply: `#`, `$`, `}` and `*` become `}` and the byte
// xor 0x20 (`*` would otherwise start a run-length count).
std::string escape_binary(std::string_view data);
// The inverse, for the binary data of an `X` packet.
std::string unescape_binary(std::string_view data);

std::string to_hex(std::string_view bytes);
// Hex digits to bytes; false on an odd length or a non-hex digit.
bool from_hex(std::string_view hex, std::string &bytes);
// A little-endian register value of `bytes` bytes, as hex.
std::string le_hex(std::uint64_t value, unsigned bytes);
bool parse_le_hex(std::string_view hex, std::uint64_t &value);
// A big-endian hex number, as GDB writes addresses and lengths.
bool parse_number(std::string_view hex, std::uint64_t &value);

// Splits the byte stream from the debugger into events.
class PacketReader {
public:
  enum class Event {
    None,        // byte consumed, nothing complete yet
    Packet,      // payload() holds a packet whose checksum matched
    BadChecksum, // a packet arrived damaged (reply `-`)
    Overflow,    // a packet longer than kMaxPacket (dropped, reply `-`)
    Ack,
    Nack,
    Interrupt, // 0x03 outside a packet
  };
  Event feed(char c);
  const std::string &payload() const {
    return payload_;
  }

private:
  enum class State { Idle, Payload, Check1, Check2 };
  State state_ = State::Idle;
  std::string payload_;
  std::uint8_t sum_ = 0;
  std::uint8_t received_ = 0;
  bool overflow_ = false;
};

} // namespace sim::gdb
