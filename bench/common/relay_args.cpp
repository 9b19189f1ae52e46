// SPDX-License-Identifier: MIT
#include "common/relay_args.hpp"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>

namespace quillon::bench {

// Registers the relays' options, then turns the parsed text into a socket address. The options
// hold references into `args`, so it must outlive parsing, and finish_relay_args has to run
// afterwards, once IP and port are filled in.
void add_relay_options(CLI::App& app, RelayArgs& args) {
  app.add_option("--server", args.server_ip, "IP address of the server")->required();
  app.add_option("--port", args.server_port, "port of the server")->required();
  app.add_option("--listen-port", args.listen_port, "local port on 127.0.0.1 (0: any)");
  // Zero is refused as well as negative values.
  app.add_option("--seconds", args.seconds, "end after this many seconds")
      ->check(CLI::PositiveNumber);
}

bool finish_relay_args(RelayArgs& args) {
  auto server = make_address(args.server_ip, args.server_port);
  if (!server) {
    std::fprintf(stderr, "error: %s\n", server.error().c_str());
    return false;
  }
  args.server = *server;
  return true;
}

void die(const std::string& what) {
  std::fprintf(stderr, "error: %s\n", what.c_str());
  std::exit(1);
}

}  // namespace quillon::bench
