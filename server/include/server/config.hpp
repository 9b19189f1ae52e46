// SPDX-License-Identifier: MIT
// What the server is told: where it listens, where WireGuard is, how many workers and sessions,
// and the method with its keys.
#pragma once

#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "obfuscators/config.hpp"
#include "obfuscators/lwo.hpp"
#include "platform/receive_loop.hpp"
#include "platform/send_batch.hpp"
#include "platform/udp_offload.hpp"

namespace quillon::server {

inline constexpr std::chrono::seconds DEFAULT_IDLE_TIMEOUT{180};
inline constexpr std::size_t DEFAULT_MAX_SESSIONS = 65536;

struct ServerConfig {
  // One of the methods the server serves: lwo or udp-over-tcp.
  ObfuscationMethod method = ObfuscationMethod::Lwo;
  // Addresses to listen on: UDP sockets under lwo, TCP listeners under udp-over-tcp. Port 0 lets
  // the system choose. An IPv6 wildcard address takes IPv4 clients too.
  std::vector<asio::ip::udp::endpoint> listen;
  // The WireGuard server's port, where every session socket is connected.
  asio::ip::udp::endpoint forward;
  unsigned threads = 1;  // 0 is taken as 1
  // A session without traffic either way for this long is closed.
  std::chrono::milliseconds idle_timeout = DEFAULT_IDLE_TIMEOUT;
  // Sessions of the whole process.
  std::size_t max_sessions = DEFAULT_MAX_SESSIONS;

  // lwo only.
  LwoVersion lwo_version = LwoVersion::V1;
  WireGuardKey server_public_key{};
  // v1: the one client's public key, or the WireGuard interface to ask for each client's key.
  std::optional<WireGuardKey> client_public_key;
  std::optional<std::string> wireguard_interface;
  // Where the userspace WireGuard implementation keeps its control sockets.
  std::string wireguard_socket_dir = "/var/run/wireguard";
  lwo::RandomFill random = os::fill_random;
  // The UDP offload to turn on where the system supports it: runs sent segmented, runs received
  // coalesced, on the listening (lwo) and session sockets. The program sets what the
  // environment allows (net::allowed_offload) once its log is in place, since reading the
  // switches logs them.
  net::Offload offload{.segmentation = true, .coalescing = true};
  // How the workers take a batch from their sockets, and how the lwo workers send to clients
  // (as sendmmsg does): the system's, or stand-ins that fail chosen calls in tests.
  net::SocketReceiveFunction receive = net::receive_batch;
  net::SendBatch::SendFunction send_to_clients = ::sendmmsg;
};

// Checks the configuration as a whole before a server is made of it: a method that the server
// serves, an address to listen on, a session cap, and the method's own settings (lwo v1 needs a
// source for the clients' keys, v2 takes none). The error is the message to show.
std::expected<void, std::string> validate(const ServerConfig& config);

}  // namespace quillon::server
