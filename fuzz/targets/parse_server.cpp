// SPDX-License-Identifier: MIT
// The server address parser against the system's reading of IP literals (inet_pton: strict
// dotted quads without leading zeros, the RFC 4291 forms of IPv6), and the text form of an
// accepted address read back.
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "cli.hpp"
#include "fuzz_target.hpp"
#include "platform/address.hpp"

QUILLON_FUZZ_TARGET(parse_server) {
  const std::string text(input.begin(), input.end());
  const auto address = quillon::cli::parse_server(text);

  // inet_pton reads a C string: a text with a NUL byte is no address.
  const bool has_nul = text.find('\0') != std::string::npos;
  in_addr v4{};
  in6_addr v6{};
  const bool is_v4 = !has_nul && ::inet_pton(AF_INET, text.c_str(), &v4) == 1;
  const bool is_v6 = !has_nul && ::inet_pton(AF_INET6, text.c_str(), &v6) == 1;

  FUZZ_CHECK(address.has_value() == (is_v4 || is_v6));
  if (!address) {
    FUZZ_CHECK(address.error() == "invalid IP address syntax");
    return;
  }
  if (is_v4) {
    FUZZ_CHECK(address->is_v4());
    const auto bytes = address->to_v4().to_bytes();
    FUZZ_CHECK(std::memcmp(bytes.data(), &v4, 4) == 0);
    // Dotted decimal without leading zeros has one spelling.
    FUZZ_CHECK(quillon::net::format_ipv4(address->to_v4()) == text);
    return;
  }
  FUZZ_CHECK(address->is_v6());
  const auto bytes = address->to_v6().to_bytes();
  FUZZ_CHECK(std::memcmp(bytes.data(), &v6, 16) == 0);

  // The RFC 5952 text reads back as the same address, and is the system's text except for the
  // deprecated IPv4-compatible form (::a.b.c.d), which RFC 5952 writes in hexadecimal.
  const std::string canonical = quillon::net::format_ipv6(address->to_v6());
  const auto again = quillon::cli::parse_server(canonical);
  FUZZ_CHECK(again.has_value() && *again == *address);
  char system_text[INET6_ADDRSTRLEN];
  FUZZ_CHECK(::inet_ntop(AF_INET6, &v6, system_text, sizeof system_text) != nullptr);
  const bool compatible =
      std::all_of(bytes.begin(), bytes.begin() + 12, [](unsigned char b) { return b == 0; }) &&
      (bytes[12] != 0 || bytes[13] != 0);
  if (!compatible) FUZZ_CHECK(canonical == system_text);
}
