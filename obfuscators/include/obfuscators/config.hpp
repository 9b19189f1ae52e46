// SPDX-License-Identifier: MIT
// The configuration record that says which obfuscator to build and how.
#pragma once

#include <array>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/address_v6.hpp>
#include <asio/ip/udp.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillon {

// A WireGuard public key as its 32 raw bytes.
using WireGuardKey = std::array<std::uint8_t, 32>;

enum class ObfuscationMethod : std::uint32_t {
  NoObfuscation = 0,
  Lwo = 1,
  Masque = 2,
  UdpOverTcp = 3,
  Shadowsocks = 4,
};

enum class LwoVersion : std::uint32_t {
  V1 = 1,
  V2 = 2,
};

struct Config {
  ObfuscationMethod method = ObfuscationMethod::NoObfuscation;
  std::optional<WireGuardKey> public_key;
  std::optional<asio::ip::address_v4> server_ipv4;
  std::optional<asio::ip::address_v6> server_ipv6;
  std::uint16_t server_port = 0;
  std::uint16_t listen_port = 0;  // 0: the system chooses
  std::optional<WireGuardKey> server_public_key;
  LwoVersion lwo_version = LwoVersion::V1;
  std::optional<std::uint32_t> fwmark;
};

// Member names, as written in the debug form and in messages ("UdpOverTcp").
std::string_view to_string(ObfuscationMethod method);
// The method's name as users write it: the subcommand of both programs and the server's log
// ("udp-over-tcp").
std::string_view method_name(ObfuscationMethod method);
// The member whose number is `number`, if there is one.
std::optional<ObfuscationMethod> obfuscation_method(std::uint32_t number);
std::string_view to_string(LwoVersion version);

// The multi-line debug form ("Config {" ... "}"), without a trailing newline.
std::string debug_string(const Config& config);

// The VPN server's socket address: server_ipv4 with server_port when present, else server_ipv6
// with server_port, flow information 0 and scope identifier 0.
asio::ip::udp::endpoint server_address(const Config& config);

}  // namespace quillon
