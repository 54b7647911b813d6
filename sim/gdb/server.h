// The debugger's TCP endpoint: 127.0.0.1 only, one debugger at a time, as
// many one after the other as come during the run.
#pragma once

#include <string>

#include "session.h"

namespace sim::gdb {

class Server {
public:
  Server() = default;
  ~Server();
  Server(const Server &) = delete;
  Server &operator=(const Server &) = delete;

  // Binds the loopback address; port 0 takes any free port.
  bool listen(unsigned port, std::string &why);
  unsigned port() const {
    return port_;
  }
  // Waits for a debugger and serves it until it detaches, kills the run,
  // sees it end, or drops the connection.
  Session::End serve(DebugTarget &target);
  // A debugger is waiting to connect (the running core halts for it).
  bool client_waiting() const;

private:
  int listen_fd_ = -1;
  unsigned port_ = 0;
};

} // namespace sim::gdb
