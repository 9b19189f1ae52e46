// SPDX-License-Identifier: MIT
#include "command_line/values.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "platform/address.hpp"
#include "platform/base64.hpp"

namespace quillon::cli {

std::expected<asio::ip::address, std::string> parse_server(std::string_view text) {
  if (auto address = net::parse_ip_literal(text)) return *address;
  return std::unexpected(std::string("invalid IP address syntax"));
}

std::expected<std::uint16_t, std::string> parse_port(std::string_view text) {
  const auto invalid = [text] { return std::unexpected(fmt::format("invalid port '{}'", text)); };
  std::string_view digits = text;
  // Only one sign is dropped: "++1" leaves "+1", which the digit test refuses.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return invalid();
  unsigned value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return invalid();
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so value is at most 65535 before the next step and cannot wrap:
    // "65536" goes from 6553 to 65536 and is refused. Leading zeros are accepted.
    if (value > std::numeric_limits<std::uint16_t>::max()) return invalid();
  }
  if (value == 0) return std::unexpected(std::string("port cannot be 0"));
  return static_cast<std::uint16_t>(value);
}

std::expected<std::uint32_t, std::string> parse_fwmark(std::string_view text) {
  // A signed 64-bit decimal integer first, then the range of a mark.
  std::string_view digits = text;
  bool negative = false;
  if (digits.starts_with('+') || digits.starts_with('-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // Tested on the whole text, so a lone sign is reported as an invalid digit instead.
  if (text.empty()) return std::unexpected(std::string("an empty text is not an integer"));
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::unexpected(std::string("invalid digit found in the text"));
  }
  // Accumulated negatively so that the most negative 64-bit value is reachable.
  std::int64_t value = 0;
  for (const char c : digits) {
    const int digit = c - '0';
    // Tested before the step because signed overflow is undefined. Division rounds toward zero,
    // which gives the exact limit: from -922337203685477580 a digit 8 still fits and reaches the
    // minimum, a 9 does not.
    if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10) {
      return std::unexpected(std::string(negative ? "number too small for a 64-bit integer"
                                                  : "number too large for a 64-bit integer"));
    }
    value = value * 10 - digit;
  }
  if (!negative) {
    // The positive range ends one short of the negative one, so 9223372036854775808 gets through
    // the loop but cannot be negated.
    if (value == std::numeric_limits<std::int64_t>::min()) {
      return std::unexpected(std::string("number too large for a 64-bit integer"));
    }
    value = -value;
  }
  constexpr std::int64_t MAX_MARK = std::numeric_limits<std::uint32_t>::max();
  // "-1" is a valid integer and is refused only here, with the range in the message, while "-0"
  // gives 0.
  if (value < 0 || value > MAX_MARK) {
    return std::unexpected(fmt::format("{} is not in the range 0 to {}", value, MAX_MARK));
  }
  return static_cast<std::uint32_t>(value);
}

std::expected<WireGuardKey, std::string> parse_key(std::string_view text) {
  auto bytes = base64_decode(text);
  if (!bytes) return std::unexpected("invalid base64 key: " + bytes.error());
  WireGuardKey key;
  // std::copy writes as many bytes as were decoded, so the length has to match before the key is
  // filled.
  if (bytes->size() != key.size()) {
    return std::unexpected(fmt::format("WireGuard key must be 32 bytes, got {}", bytes->size()));
  }
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

// The match is exact, so "V1" is refused. The message leaves out the text because parse_value puts
// it in front.
std::expected<LwoVersion, std::string> parse_lwo_version(std::string_view text) {
  if (text == "v1") return LwoVersion::V1;
  if (text == "v2") return LwoVersion::V2;
  return std::unexpected(std::string("possible values are v1, v2"));
}

}  // namespace quillon::cli
