// SPDX-License-Identifier: MIT
// The peers of a WireGuard interface with their public keys and endpoints, read the way WireGuard
// exposes them: the userspace implementation's control socket (<dir>/<interface>.sock, a text
// protocol of key=value lines) or, for the kernel's WireGuard, the generic netlink family
// "wireguard". LWO v1 needs each client's public key to disguise the answers: the peer whose
// endpoint is a session socket's address is that session's client.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "obfuscators/config.hpp"

namespace quillon::server::wg {

struct Peer {
  WireGuardKey public_key{};
  std::optional<asio::ip::udp::endpoint> endpoint;  // none until the peer has been heard from
};

// The public key of the peer whose endpoint is `endpoint` (an IPv4-mapped IPv6 address counts as
// its IPv4 address), if any.
std::optional<WireGuardKey> key_for_endpoint(const std::vector<Peer>& peers,
                                             const asio::ip::udp::endpoint& endpoint);

// --- The userspace control socket ---------------------------------------------------------

inline constexpr std::string_view UAPI_GET_REQUEST = "get=1\n\n";

// Whether `text` holds a whole answer: the lines end with an empty line.
bool uapi_response_complete(std::string_view text);

// The peers of an answer to UAPI_GET_REQUEST: each "public_key=<64 hex digits>" line starts a
// peer, whose "endpoint=<IPv4>:<port>" or "endpoint=[<IPv6>]:<port>" line follows. The final
// "errno=<n>" must be 0. Lines of other keys are skipped.
std::expected<std::vector<Peer>, std::string> parse_uapi_response(std::string_view text);

// --- Generic netlink ------------------------------------------------------------------------

// CTRL_CMD_GETFAMILY for "wireguard".
std::vector<std::uint8_t> family_request(std::uint32_t sequence);
// The family's number from the answer to family_request; an error when the kernel answered
// with an error (no such family: the kernel has no WireGuard).
std::expected<std::uint16_t, std::string> parse_family_reply(std::span<const std::uint8_t> reply);

// WG_CMD_GET_DEVICE as a dump, for the interface named `interface`.
std::vector<std::uint8_t> device_request(std::uint16_t family, std::string_view interface,
                                         std::uint32_t sequence);

// Gathers the peers of a WG_CMD_GET_DEVICE dump, one received datagram at a time. A peer whose
// allowed IPs did not fit in one message comes again in the next with its public key; its
// fields are merged.
class DeviceDumpParser {
 public:
  // True once the dump's end (NLMSG_DONE) has been read; an error for an error answer or
  // malformed bytes.
  std::expected<bool, std::string> feed(std::span<const std::uint8_t> datagram);
  const std::vector<Peer>& peers() const { return peers_; }

 private:
  void add_peer(std::span<const std::uint8_t> attributes);
  std::vector<Peer> peers_;
};

// --- Reading an interface -----------------------------------------------------------------

// The peers of `interface`: from its control socket in `socket_dir` when there is one (a socket
// that is missing or that nobody serves), else from the kernel by netlink. Runs on the calling
// coroutine's executor and never blocks it; gives up after `deadline`.
asio::awaitable<std::expected<std::vector<Peer>, std::string>> read_peers(
    std::string socket_dir, std::string interface, std::chrono::milliseconds deadline);

// The same, run to its end on a runtime of its own: for a check at start.
std::expected<std::vector<Peer>, std::string> read_peers_now(const std::string& socket_dir,
                                                             const std::string& interface,
                                                             std::chrono::milliseconds deadline);

}  // namespace quillon::server::wg
