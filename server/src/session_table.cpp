// SPDX-License-Identifier: MIT
#include "server/session_table.hpp"

#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "keyed_hash.hpp"

namespace quillon::server {
namespace {

// The domains of the keyed hashes of a client's host and network.
constexpr std::uint64_t PREFIX_DOMAIN = 0x7072656669780000ULL;  // "prefix"

bool is_v4_mapped(const ClientKey& key) {
  constexpr std::array<std::uint8_t, 12> MAPPED = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return std::equal(MAPPED.begin(), MAPPED.end(), key.address.begin());
}

// Takes at most 8 bytes, beyond which the first ones would be shifted out. The bytes 192, 0, 2, 1
// give 0xC0000201.
std::uint64_t big_endian(const std::uint8_t* bytes, std::size_t count) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < count; ++i) value = value << 8 | bytes[i];
  return value;
}

}  // namespace

// Address and port stay in network byte order. For any other family, only the family is filled in.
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
    // The same link-local address can occur on two interfaces; the scope keeps those clients
    // apart.
    key.scope = v6->sin6_scope_id;
  }
  return key;
}

std::size_t ClientKeyHash::operator()(const ClientKey& key) const {
  std::uint64_t high;
  std::uint64_t low;
  std::memcpy(&high, key.address.data(), sizeof high);
  std::memcpy(&low, key.address.data() + 8, sizeof low);
  // Port, family and scope start at bits 48, 32 and 0, so they do not overlap in the word.
  const std::uint64_t tail = (std::uint64_t{key.port} << 48) ^ (std::uint64_t{key.family} << 32) ^
                             std::uint64_t{key.scope};
  return static_cast<std::size_t>(mix(mix(mix(seed ^ high) ^ low) ^ tail));
}

// The port is left out, so all connections of one host count as one. An IPv4-mapped address gives
// the same host as its plain IPv4 form, and an IPv6 host is its first 64 bits.
ClientHost host_of(const ClientKey& key) {
  if (key.family == AF_INET) return {big_endian(key.address.data(), 4), false};
  if (is_v4_mapped(key)) return {big_endian(key.address.data() + 12, 4), false};
  return {big_endian(key.address.data(), 8), true};
}

std::uint64_t prefix_hash(const ClientKey& key, std::uint64_t seed) {
  const ClientHost host = host_of(key);
  // An IPv4 /24 and an IPv6 /64 never meet: the IPv4 networks stay below 2^24, and the family
  // goes into the domain.
  return keyed_hash(seed, PREFIX_DOMAIN | host.v6, host.v6 ? host.bits : host.bits >> 8);
}

SessionBudget::SessionBudget(std::size_t cap, std::size_t unconfirmed_per_prefix,
                             std::uint64_t seed)
    : cap_(cap),
      prefix_cap_(unconfirmed_per_prefix),
      seed_(seed),
      prefixes_(std::make_unique<std::atomic<std::size_t>[]>(PREFIX_SLOTS)) {}

// Four workers sharing 100 per second with a burst of 40 get 25 and 10 each. A burst of 2 would
// become 0.5 and is raised to 1, so that a whole token still fits. Zero workers count as one, and
// limits other than these two rates are passed on undivided.
SessionLimits share_of(const SessionLimits& process, std::size_t workers) {
  const double n = static_cast<double>(std::max<std::size_t>(workers, 1));
  const auto share = [n](const TokenRate& rate) {
    return TokenRate{rate.per_second / n, std::max(1.0, rate.burst / n)};
  };
  SessionLimits limits = process;
  limits.new_sessions = share(process.new_sessions);
  limits.prefix_sessions = share(process.prefix_sessions);
  return limits;
}

stats::Drop drop_for(SessionRefusal refusal) {
  // There is no default case, so a compiler that checks switches can report an enumerator left
  // out.
  switch (refusal) {
    case SessionRefusal::Cap:
      return stats::Drop::SessionCap;
    case SessionRefusal::Failed:
      return stats::Drop::SessionOpenFailed;
    case SessionRefusal::PrefixCap:
      return stats::Drop::PrefixCap;
    case SessionRefusal::Rate:
      return stats::Drop::RateLimit;
    case SessionRefusal::PrefixRate:
      return stats::Drop::PrefixRate;
  }
  // Reached only by a value outside the cases above.
  return stats::Drop::SessionCap;
}

}  // namespace quillon::server
