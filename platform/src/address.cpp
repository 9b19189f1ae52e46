// SPDX-License-Identifier: MIT
#include "platform/address.hpp"

#include <fmt/format.h>
#include <netinet/in.h>

#include <cstring>

namespace quillon::net {

namespace {

// Converts IP addresses and endpoints between text and Asio types, and compares socket addresses.
// Parsing is strict: the whole text must match, and any deviation gives nullopt. A colon anywhere
// selects the IPv6 parser, which hands a dotted tail to the IPv4 parser. Formatting goes the other
// way, with the endpoint functions adding the port to the address text. Nothing here keeps state
// between calls.
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The -1 for a non-digit lets the group scan use one call as both test and conversion.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four decimal parts 0-255, each without leading zeros ("0" alone is a part).
std::optional<asio::ip::address_v4::bytes_type> parse_ipv4_bytes(std::string_view text) {
  asio::ip::address_v4::bytes_type bytes{};
  std::size_t pos = 0;
  for (std::size_t part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    const std::size_t start = pos;
    unsigned value = 0;
    // Stopping after three digits keeps the value at 999 or less. A fourth digit stays unread and
    // then fails the check for a dot or for the end of the text.
    while (pos < text.size() && is_digit(text[pos]) && pos - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[pos] - '0');
      ++pos;
    }
    const std::size_t length = pos - start;
    if (length == 0 || value > 255 || (length > 1 && text[start] == '0')) return std::nullopt;
    bytes[part] = static_cast<unsigned char>(value);
  }
  if (pos != text.size()) return std::nullopt;
  return bytes;
}

// RFC 4291 section 2.2: eight groups of one to four hexadecimal digits; one "::" standing for
// one or more zero groups; the last two groups may be written as a dotted IPv4 address.
std::optional<asio::ip::address_v6::bytes_type> parse_ipv6_bytes(std::string_view text) {
  std::uint16_t groups[8] = {};
  int count = 0;
  int gap = -1;  // index in `groups` where "::" stands
  std::size_t pos = 0;
  if (text.starts_with("::")) {
    gap = 0;
    pos = 2;
    if (pos == text.size()) return asio::ip::address_v6::bytes_type{};
  } else if (text.starts_with(":")) {
    return std::nullopt;
  }
  while (true) {
    // A group, or the dotted tail in the place of the last two groups.
    const std::size_t start = pos;
    unsigned value = 0;
    // The first part of a dotted tail is also scanned as hexadecimal here; that value is
    // discarded, and the tail is parsed again from `start`.
    while (pos < text.size() && hex_value(text[pos]) >= 0 && pos - start < 4) {
      value = value * 16 + static_cast<unsigned>(hex_value(text[pos]));
      ++pos;
    }
    if (pos < text.size() && text[pos] == '.') {
      // The tail fills two groups, so more than six before it would write past the array.
      if (count > 6) return std::nullopt;
      const auto tail = parse_ipv4_bytes(text.substr(start));
      if (!tail) return std::nullopt;
      groups[count++] = static_cast<std::uint16_t>(((*tail)[0] << 8) | (*tail)[1]);
      groups[count++] = static_cast<std::uint16_t>(((*tail)[2] << 8) | (*tail)[3]);
      pos = text.size();
      break;
    }
    // Rejects an empty group, and a ninth one before it could be stored.
    if (pos == start || count == 8) return std::nullopt;
    groups[count++] = static_cast<std::uint16_t>(value);
    if (pos == text.size()) break;
    if (text[pos] != ':') return std::nullopt;  // a fifth digit or any other character
    ++pos;
    if (pos < text.size() && text[pos] == ':') {
      if (gap >= 0) return std::nullopt;  // a second "::"
      gap = count;
      ++pos;
      if (pos == text.size()) break;
    } else if (pos == text.size()) {
      return std::nullopt;  // a trailing single ":"
    }
  }
  // Without "::" all eight groups must be written; with it at most seven, so that it stands for at
  // least one zero group.
  if (gap < 0 ? count != 8 : count > 7) return std::nullopt;

  asio::ip::address_v6::bytes_type bytes{};
  const int zeros = 8 - count;
  // For "1::2", count is 2, gap 1 and zeros 6: the first group lands at 0 and the second at 7.
  // When "::" ends the text, gap equals count and the jump never happens; the remaining bytes are
  // already zero.
  for (int i = 0, out = 0; i < count; ++i, ++out) {
    if (i == gap) out += zeros;
    bytes[2 * out] = static_cast<unsigned char>(groups[i] >> 8);
    bytes[2 * out + 1] = static_cast<unsigned char>(groups[i] & 0xff);
  }
  return bytes;
}

}  // namespace

std::optional<asio::ip::address> parse_ip_literal(std::string_view text) {
  if (text.find(':') == std::string_view::npos) {
    if (const auto bytes = parse_ipv4_bytes(text)) return asio::ip::address_v4(*bytes);
    return std::nullopt;
  }
  if (const auto bytes = parse_ipv6_bytes(text)) return asio::ip::address_v6(*bytes);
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
  // Starting at 1 with a strict comparison leaves a lone zero group written as "0" and keeps the
  // earlier of two equal runs.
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
      // The loop's own increment supplies the last step: a run of five from group 2 moves i to 6,
      // then 7.
      i += best_length - 1;
      continue;
    }
    // After "::" the text already ends in a colon, so none is added.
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
  // Brackets keep the port apart from the address's colons. The scope id is not printed, so
  // endpoints that same_socket_address tells apart can share one text.
  return fmt::format("[{}]:{}", format_ipv6(address.to_v6()), endpoint.port());
}
}  // namespace

std::string format_endpoint(const asio::ip::udp::endpoint& endpoint) {
  return endpoint_text(endpoint);
}
std::string format_endpoint(const asio::ip::tcp::endpoint& endpoint) {
  return endpoint_text(endpoint);
}

// Compares field by field, so padding in sockaddr_in has no influence. An IPv4 address and its
// IPv4-mapped IPv6 form differ in family and are unequal.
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
