// SPDX-License-Identifier: MIT
// Parsers of the values that the command lines take. Each returns the value or the message with
// which the value is refused.
#pragma once

#include <asio/ip/address.hpp>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "obfuscators/config.hpp"

namespace quillon::cli {

// A literal IPv4 or IPv6 address.
std::expected<asio::ip::address, std::string> parse_server(std::string_view text);
// 1 to 65535 in decimal, a "+" allowed in front.
std::expected<std::uint16_t, std::string> parse_port(std::string_view text);
// A signed 64-bit decimal integer in the range of a 32-bit mark.
std::expected<std::uint32_t, std::string> parse_fwmark(std::string_view text);
// The canonical Base64 of 32 bytes.
std::expected<WireGuardKey, std::string> parse_key(std::string_view text);
// "v1" or "v2".
std::expected<LwoVersion, std::string> parse_lwo_version(std::string_view text);

}  // namespace quillon::cli
