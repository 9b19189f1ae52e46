// SPDX-License-Identifier: MIT
#include "server/session_table.hpp"

#include <netinet/in.h>

#include <cstring>

namespace quillon::server {
namespace {

// A 64-bit finaliser (from the splitmix64 generator): every input bit reaches every output bit.
std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

}  // namespace

ClientKey key_of(const sockaddr* address) {
  ClientKey key;
  key.family = address->sa_family;
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    std::memcpy(key.address.data(), &v4->sin_addr, sizeof v4->sin_addr);
    key.port = v4->sin_port;
  } else if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    std::memcpy(key.address.data(), &v6->sin6_addr, sizeof v6->sin6_addr);
    key.port = v6->sin6_port;
    key.scope = v6->sin6_scope_id;
  }
  return key;
}

std::size_t ClientKeyHash::operator()(const ClientKey& key) const {
  std::uint64_t high;
  std::uint64_t low;
  std::memcpy(&high, key.address.data(), sizeof high);
  std::memcpy(&low, key.address.data() + 8, sizeof low);
  const std::uint64_t tail = (std::uint64_t{key.port} << 48) ^ (std::uint64_t{key.family} << 32) ^
                             std::uint64_t{key.scope};
  return static_cast<std::size_t>(mix(mix(mix(seed ^ high) ^ low) ^ tail));
}

}  // namespace quillon::server
