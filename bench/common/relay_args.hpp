// SPDX-License-Identifier: MIT
// The command line that the reference relays share with the proxy: the server's IP address and
// port, the local port, and a bound on the run time.
#pragma once

#include <cstdint>
#include <string>

#include "common/net.hpp"

namespace CLI {
class App;
}

namespace quillon::bench {

struct RelayArgs {
  std::string server_ip;
  std::uint16_t server_port = 0;
  std::uint16_t listen_port = 0;
  double seconds = 3600;  // the relay ends by itself after this long

  SocketAddress server;  // filled by parse_relay_args
};

// Adds --server, --port, --listen-port and --seconds to `app`.
void add_relay_options(CLI::App& app, RelayArgs& args);
// Resolves the server address after parsing; prints the error and returns false on failure.
bool finish_relay_args(RelayArgs& args);

// Ends the process with status 1 after "error: <what>".
[[noreturn]] void die(const std::string& what);

}  // namespace quillon::bench
