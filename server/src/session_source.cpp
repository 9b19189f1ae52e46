// SPDX-License-Identifier: MIT
#include "server/session_source.hpp"

#include "keyed_hash.hpp"

namespace quillon::server {
namespace {

// The low bits are zero, which leaves room to OR in the IPv6 flag.
constexpr std::uint64_t SOURCE_DOMAIN = 0x736f757263650000ULL;  // "source"

// The second, third and last byte of a session source: 1-255, 0-255, 1-254.
constexpr std::uint64_t SECOND_BYTES = 255;
constexpr std::uint64_t THIRD_BYTES = 256;
constexpr std::uint64_t LAST_BYTES = 254;

}  // namespace

asio::ip::address_v4 session_source(const ClientKey& client, std::uint64_t seed) {
  const ClientHost host = host_of(client);
  std::uint64_t h = keyed_hash(seed, SOURCE_DOMAIN | host.v6, host.bits) %
                    (SECOND_BYTES * THIRD_BYTES * LAST_BYTES);
  const std::uint64_t last = 1 + h % LAST_BYTES;
  h /= LAST_BYTES;
  const std::uint64_t third = h % THIRD_BYTES;
  const std::uint64_t second = 1 + h / THIRD_BYTES;
  return asio::ip::address_v4(
      static_cast<asio::ip::address_v4::uint_type>(127u << 24 | second << 16 | third << 8 | last));
}

bool sources_per_client(const asio::ip::udp::endpoint& forward) {
  return forward.address().is_v4() && forward.address().is_loopback();
}

bool must_rebind(const asio::ip::udp::endpoint& bound, const asio::ip::udp::endpoint& forward) {
  return bound.port() == forward.port();
}

}  // namespace quillon::server
