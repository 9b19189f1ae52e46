// SPDX-License-Identifier: MIT
#include "methods.hpp"

#include <fmt/format.h>

#include <chrono>

#include "server/wireguard_peers.hpp"

namespace quillon::server {
namespace {

constexpr auto INTERFACE_CHECK_DEADLINE = std::chrono::seconds(3);

bool lwo_key_source(const ServerConfig& config) {
  return config.client_public_key || config.wireguard_interface;
}

// v1 disguises each answer with its client's key, which the server must know; v2 has no use for
// one.
std::expected<void, std::string> check_lwo(const ServerConfig& config) {
  if (config.lwo_version == LwoVersion::V1 && !lwo_key_source(config)) {
    return std::unexpected(
        std::string("lwo v1 disguises each answer with its client's public key: give "
                    "'--client-public-key <KEY>' or '--wireguard-interface <NAME>'"));
  }
  if (config.lwo_version == LwoVersion::V2 && lwo_key_source(config)) {
    return std::unexpected(std::string(
        "'--client-public-key' and '--wireguard-interface' are for lwo v1 only: v2 uses the "
        "server's key both ways"));
  }
  return {};
}

// v1 by interface: the interface must answer now, not at the first client.
std::expected<void, std::string> check_lwo_system(const ServerConfig& config) {
  if (config.lwo_version != LwoVersion::V1 || config.client_public_key ||
      !config.wireguard_interface) {
    return {};
  }
  const auto peers = wg::read_peers_now(config.wireguard_socket_dir, *config.wireguard_interface,
                                        INTERFACE_CHECK_DEADLINE);
  if (!peers) {
    return std::unexpected(fmt::format("cannot read WireGuard interface {}: {}",
                                       *config.wireguard_interface, peers.error()));
  }
  return {};
}

std::string lwo_title(const ServerConfig& config) {
  return config.lwo_version == LwoVersion::V1 ? "lwo v1" : "lwo v2";
}

constexpr ServedMethod SERVED[] = {
    // One socket toward WireGuard per client address; the listening socket is shared.
    {ObfuscationMethod::Lwo, UDP, 1, make_lwo_worker, check_lwo, check_lwo_system, lwo_title},
    // The client's connection and the socket toward WireGuard.
    {ObfuscationMethod::UdpOverTcp, TCP, 2, make_tcp_worker, nullptr, nullptr, nullptr},
};

}  // namespace

const ServedMethod* served_method(ObfuscationMethod method) {
  for (const auto& served : SERVED) {
    if (served.method == method) return &served;
  }
  return nullptr;
}

}  // namespace quillon::server
