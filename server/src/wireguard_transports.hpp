// SPDX-License-Identifier: MIT
// The two ways to ask WireGuard for an interface's peers, one file each: wireguard_uapi.cpp
// speaks the userspace implementation's control socket, wireguard_netlink.cpp the kernel's
// generic netlink family. wireguard_peers.cpp chooses between them.
#pragma once

#include <asio/awaitable.hpp>
#include <expected>
#include <string>
#include <system_error>
#include <vector>

#include "server/wireguard_peers.hpp"

namespace quillon::server::wg {

using PeersResult = std::expected<std::vector<Peer>, std::string>;

// What the control socket at `path` answered.
struct UapiAnswer {
  std::error_code connect_error;  // set when there was nobody to ask there; `peers` is then empty
  PeersResult peers;
};
asio::awaitable<UapiAnswer> read_uapi(std::string path);

// The peers of `interface` as the kernel's WireGuard has them.
asio::awaitable<PeersResult> read_netlink(std::string interface);

}  // namespace quillon::server::wg
