#include "platform/address.hpp"

#include <fmt/format.h>
#include <netinet/in.h>

#include <cstring>

namespace quillon::net {

std::optional<asio::ip::address> parse_ip_literal(std::string_view text) {
  // Placeholder until the strict literal parser lands.
  (void)text;
  return std::nullopt;
}

std::string format_ipv4(const asio::ip::address_v4& address) {
  const auto b = address.to_bytes();
  return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
}

std::string format_ipv6(const asio::ip::address_v6& address) {
  const auto b = address.to_bytes();
  if (address.is_v4_mapped()) {
    return fmt::format("::ffff:{}.{}.{}.{}", b[12], b[13], b[14], b[15]);
  }
  unsigned groups[8];
  for (int i = 0; i < 8; ++i) {
    groups[i] = (unsigned{b[2 * i]} << 8) | b[2 * i + 1];
  }
  // Longest run of two or more zero groups; the first one wins a tie.
  int best_start = -1;
  int best_length = 1;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }
  std::string text;
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      text += "::";
      i += best_length - 1;
      continue;
    }
    if (!text.empty() && text.back() != ':') text += ':';
    fmt::format_to(std::back_inserter(text), "{:x}", groups[i]);
  }
  return text;
}

std::string format_ip(const asio::ip::address& address) {
  return address.is_v4() ? format_ipv4(address.to_v4()) : format_ipv6(address.to_v6());
}

namespace {
template <typename Endpoint>
std::string endpoint_text(const Endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v4()) {
    return fmt::format("{}:{}", format_ipv4(address.to_v4()), endpoint.port());
  }
  return fmt::format("[{}]:{}", format_ipv6(address.to_v6()), endpoint.port());
}
}  // namespace

std::string format_endpoint(const asio::ip::udp::endpoint& endpoint) {
  return endpoint_text(endpoint);
}
std::string format_endpoint(const asio::ip::tcp::endpoint& endpoint) {
  return endpoint_text(endpoint);
}

bool same_socket_address(const asio::ip::udp::endpoint& a, const asio::ip::udp::endpoint& b) {
  const sockaddr* sa = a.data();
  const sockaddr* sb = b.data();
  if (sa->sa_family != sb->sa_family) return false;
  if (sa->sa_family == AF_INET) {
    const auto* x = reinterpret_cast<const sockaddr_in*>(sa);
    const auto* y = reinterpret_cast<const sockaddr_in*>(sb);
    return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
  }
  if (sa->sa_family == AF_INET6) {
    const auto* x = reinterpret_cast<const sockaddr_in6*>(sa);
    const auto* y = reinterpret_cast<const sockaddr_in6*>(sb);
    return x->sin6_port == y->sin6_port && x->sin6_flowinfo == y->sin6_flowinfo &&
           x->sin6_scope_id == y->sin6_scope_id &&
           std::memcmp(&x->sin6_addr, &y->sin6_addr, sizeof x->sin6_addr) == 0;
  }
  return false;
}

}  // namespace quillon::net
