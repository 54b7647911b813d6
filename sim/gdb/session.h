// One debugger connection: the protocol's commands on a DebugTarget.
#pragma once

#include <string>
#include <string_view>

#include "debug_target.h"
#include "rsp_packet.h"

namespace sim::gdb {

// The byte stream to the debugger.
class Channel {
public:
  virtual ~Channel() = default;
  virtual void send(std::string_view bytes) = 0;
  // Polled while the target runs: true once the debugger sent 0x03.
  virtual bool interrupt_requested() = 0;
};

class Session {
public:
  enum class End { None, Detached, Killed, Exited, Disconnected };

  Session(DebugTarget &target, Channel &channel)
      : target_(target), channel_(channel) {}

  // Bytes received from the debugger; replies go out on the channel.
  void receive(std::string_view bytes);
  // The connection dropped without a detach.
  void disconnected();
  End end() const {
    return end_;
  }
  bool ack_mode() const {
    return ack_mode_;
  }

private:
  void on_packet(const std::string &payload);
  // The reply to a packet; empty for packets GDB does not expect one for.
  std::string dispatch(std::string_view p, bool &reply);
  std::string query(std::string_view p);
  std::string read_registers();
  std::string write_registers(std::string_view hex);
  std::string read_register(std::string_view args);
  std::string write_register(std::string_view args);
  std::string read_memory(std::string_view args);
  std::string write_memory(std::string_view args, bool binary);
  std::string breakpoint(std::string_view p, bool insert);
  std::string resume(bool step, bool backwards = false);
  std::string v_packet(std::string_view p, bool &reply);
  std::string stop_reply(const StopEvent &e) const;
  std::string features(std::string_view args) const;
  std::string memory_map(std::string_view args) const;
  static std::string xfer_part(const std::string &xml, std::uint64_t offset,
                               std::uint64_t length);
  std::string flash_packet(std::string_view p);
  void send_packet(std::string_view payload);

  DebugTarget &target_;
  Channel &channel_;
  PacketReader reader_;
  std::string last_sent_; // resent on a `-` while acks are on
  StopEvent last_stop_{};
  bool ack_mode_ = true;
  bool gdb_swbreak_ = false;
  bool gdb_hwbreak_ = false;
  End end_ = End::None;
};

} // namespace sim::gdb
