// SPDX-License-Identifier: MIT
// What the end-to-end helper programs share: endpoint and key arguments, and a runtime that
// stops on SIGTERM or SIGINT so that a program can print its counters before it ends.
#pragma once

#include <asio.hpp>
#include <optional>
#include <string_view>

#include "peer_codec.hpp"

namespace quillon::e2e {

// "a.b.c.d:port" (IPv4 only: the runs use IPv4 addresses inside their namespaces).
std::optional<asio::ip::udp::endpoint> parse_endpoint(std::string_view text);

// A Base64 WireGuard public key.
std::optional<Key> parse_key(std::string_view text);

// Stops `io` on SIGTERM or SIGINT; must outlive io.run().
class StopOnSignal {
 public:
  explicit StopOnSignal(asio::io_context& io);

 private:
  asio::signal_set signals_;
};

}  // namespace quillon::e2e
