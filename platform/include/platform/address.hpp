// SPDX-License-Identifier: MIT
// Address text: literal IP parsing, RFC 5952 text of IPv6 addresses, socket address text and
// exact socket address comparison.
#pragma once

#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace quillon::net {

// A literal IPv4 address (four decimal parts 0-255 without leading zeros) or IPv6 address
// (RFC 4291 section 2.2 text forms, "::" and a dotted IPv4 tail allowed). Nothing else: no
// host names, brackets, zone suffixes or ports. An IPv4-mapped IPv6 text is an IPv6 address.
std::optional<asio::ip::address> parse_ip_literal(std::string_view text);

// Dotted decimal.
std::string format_ipv4(const asio::ip::address_v4& address);
// RFC 5952: lower case, leading zeros dropped, the longest run (first on a tie) of two or more
// zero groups as "::", IPv4-mapped addresses as "::ffff:a.b.c.d". Scope identifiers are not
// written.
std::string format_ipv6(const asio::ip::address_v6& address);
std::string format_ip(const asio::ip::address& address);

// "a.b.c.d:port" or "[v6]:port".
std::string format_endpoint(const asio::ip::udp::endpoint& endpoint);
std::string format_endpoint(const asio::ip::tcp::endpoint& endpoint);

// Same family, address and port, and for IPv6 the same flow information and scope identifier.
bool same_socket_address(const asio::ip::udp::endpoint& a, const asio::ip::udp::endpoint& b);

}  // namespace quillon::net
