// SPDX-License-Identifier: MIT
// Which transport answers for an interface (its control socket if anybody serves one, else the
// kernel), the deadline on the whole lookup, and the match of a session's address to a peer.
#include "server/wireguard_peers.hpp"

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <cerrno>

#include "platform/asio_compat.hpp"
#include "platform/os_error.hpp"
#include "wireguard_transports.hpp"

namespace quillon::server::wg {
namespace {

// An IPv4-mapped IPv6 address as its IPv4 address; anything else unchanged.
asio::ip::address plain_address(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

// The control socket first: a userspace WireGuard serves one, the kernel's does not.
asio::awaitable<PeersResult> read_interface(std::string socket_dir, std::string interface) {
  const std::string path = socket_dir + "/" + interface + ".sock";
  auto uapi = co_await read_uapi(path);
  if (!uapi.connect_error) co_return std::move(uapi.peers);
  const auto connect_error = os::as_os_error(uapi.connect_error);
  // A missing socket, or one that nobody serves any more: the interface may be the kernel's.
  if (connect_error.category() != std::system_category() ||
      (connect_error.value() != ENOENT && connect_error.value() != ECONNREFUSED)) {
    co_return std::unexpected(
        fmt::format("cannot connect to {}: {}", path, os::error_text(connect_error)));
  }
  auto kernel = co_await read_netlink(interface);
  if (!kernel) {
    co_return std::unexpected(fmt::format("no control socket {} ({}), and from the kernel: {}",
                                          path, os::error_text(connect_error), kernel.error()));
  }
  co_return kernel;
}

}  // namespace

std::optional<WireGuardKey> key_for_endpoint(const std::vector<Peer>& peers,
                                             const asio::ip::udp::endpoint& endpoint) {
  const auto address = plain_address(endpoint.address());
  for (const auto& peer : peers) {
    if (peer.endpoint && peer.endpoint->port() == endpoint.port() &&
        plain_address(peer.endpoint->address()) == address) {
      return peer.public_key;
    }
  }
  return std::nullopt;
}

asio::awaitable<std::expected<std::vector<Peer>, std::string>> read_peers(
    std::string socket_dir, std::string interface, std::chrono::milliseconds deadline) {
  using namespace net::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto outcome = co_await (read_interface(std::move(socket_dir), std::move(interface)) ||
                           timer.async_wait(net::use_nothrow));
  if (outcome.index() == 1) {
    co_return std::unexpected(
        fmt::format("no answer within {} ms", std::chrono::milliseconds(deadline).count()));
  }
  co_return std::move(std::get<0>(outcome));
}

std::expected<std::vector<Peer>, std::string> read_peers_now(const std::string& socket_dir,
                                                             const std::string& interface,
                                                             std::chrono::milliseconds deadline) {
  asio::io_context runtime(1);
  std::optional<std::expected<std::vector<Peer>, std::string>> result;
  asio::co_spawn(
      runtime, read_peers(socket_dir, interface, deadline),
      [&result](std::exception_ptr failure, std::expected<std::vector<Peer>, std::string> peers) {
        if (failure) {
          result = std::unexpected(std::string("the lookup failed"));
        } else {
          result = std::move(peers);
        }
      });
  runtime.run();
  if (!result) return std::unexpected(std::string("the lookup did not end"));
  return std::move(*result);
}

}  // namespace quillon::server::wg
