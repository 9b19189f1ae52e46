// SPDX-License-Identifier: MIT
#include "config.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "platform/address.hpp"
#include "platform/base64.hpp"

namespace quillon::capi {
namespace {

// Turns the C caller's settings into the internal Config, checking them on the way. The public
// entry point goes through the fields in a fixed order and returns at the first one that fails, so
// the caller gets one status with one message and never a half-filled Config. Small helpers
// convert the method number, the LWO version and the Base64 keys; each hands back either a value
// or a Failure, which is passed on unchanged. Whether the chosen method can be built, and which
// keys it needs, is left to the factory.
std::unexpected<Failure> fail(quillon_status status, std::string message) {
  return std::unexpected(Failure{status, std::move(message)});
}

// The C constants are the members' own numbers.
static_assert(QUILLON_METHOD_NONE == static_cast<std::uint32_t>(ObfuscationMethod::NoObfuscation));
static_assert(QUILLON_METHOD_LWO == static_cast<std::uint32_t>(ObfuscationMethod::Lwo));
static_assert(QUILLON_METHOD_MASQUE == static_cast<std::uint32_t>(ObfuscationMethod::Masque));
static_assert(QUILLON_METHOD_UDP_OVER_TCP ==
              static_cast<std::uint32_t>(ObfuscationMethod::UdpOverTcp));
static_assert(QUILLON_METHOD_SHADOWSOCKS ==
              static_cast<std::uint32_t>(ObfuscationMethod::Shadowsocks));

// Accepts every number the model knows, built or not; an unbuilt method is turned down later, when
// the factory is asked for it.
std::expected<ObfuscationMethod, Failure> method_of(std::uint32_t number) {
  if (const auto method = obfuscation_method(number)) return *method;
  return fail(QUILLON_ERROR_INVALID_ARGUMENT, fmt::format("unknown obfuscation method {}", number));
}

// 0 and 1 both give V1, so a caller that zero-fills the structure gets v1 without naming it.
std::expected<LwoVersion, Failure> lwo_version_of(std::uint32_t version) {
  switch (version) {
    case QUILLON_LWO_DEFAULT:
    case QUILLON_LWO_V1:
      return LwoVersion::V1;
    case QUILLON_LWO_V2:
      return LwoVersion::V2;
    default:
      return fail(QUILLON_ERROR_INVALID_ARGUMENT, fmt::format("unknown LWO version {}", version));
  }
}

// An absent key is no error here: the factory says which method needs which key.
std::expected<std::optional<WireGuardKey>, Failure> key_of(const char* text,
                                                           std::string_view name) {
  if (text == nullptr) return std::nullopt;
  const auto bytes = base64_decode(text);
  if (!bytes) {
    return fail(QUILLON_ERROR_INVALID_CONFIG,
                fmt::format("invalid {}: invalid base64 key: {}", name, bytes.error()));
  }
  WireGuardKey key;
  // Must come before the copy below: std::copy writes as many bytes as were decoded and does not
  // look at the size of the key.
  if (bytes->size() != key.size()) {
    return fail(
        QUILLON_ERROR_INVALID_CONFIG,
        fmt::format("invalid {}: WireGuard key must be 32 bytes, got {}", name, bytes->size()));
  }
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

}  // namespace

std::expected<Config, Failure> to_config(const quillon_config& in) {
  Config config;
  const auto method = method_of(in.method);
  if (!method) return std::unexpected(method.error());
  config.method = *method;

  // Unknown bits are refused rather than ignored, so a caller learns that a requested option had
  // no effect. For example, flags 0x3 leaves 0x2 after the mask and fails, while 0x1 leaves 0.
  if ((in.flags & ~QUILLON_CONFIG_FWMARK) != 0) {
    return fail(QUILLON_ERROR_INVALID_ARGUMENT,
                fmt::format("unknown config flags {:#x}", in.flags & ~QUILLON_CONFIG_FWMARK));
  }
  if ((in.flags & QUILLON_CONFIG_FWMARK) != 0) config.fwmark = in.fwmark;

  if (in.server_address == nullptr) {
    return fail(QUILLON_ERROR_INVALID_CONFIG, "the server address is missing");
  }
  const auto address = net::parse_ip_literal(in.server_address);
  if (!address) {
    return fail(
        QUILLON_ERROR_INVALID_CONFIG,
        fmt::format("invalid server address '{}': invalid IP address syntax", in.server_address));
  }
  // Exactly one of the two address fields is filled; the other keeps its default.
  if (address->is_v4()) {
    config.server_ipv4 = address->to_v4();
  } else {
    config.server_ipv6 = address->to_v6();
  }
  if (in.server_port == 0) return fail(QUILLON_ERROR_INVALID_CONFIG, "server port cannot be 0");
  config.server_port = in.server_port;
  config.listen_port = in.listen_port;

  // Under this method a malformed key or an unknown version number therefore causes no error.
  // Other methods, unbuilt ones included, go on, so their keys are checked before the factory sees
  // the method.
  if (config.method == ObfuscationMethod::UdpOverTcp) return config;

  const auto version = lwo_version_of(in.lwo_version);
  if (!version) return std::unexpected(version.error());
  config.lwo_version = *version;
  auto server_key = key_of(in.server_public_key, "server public key");
  if (!server_key) return std::unexpected(server_key.error());
  config.server_public_key = *server_key;
  auto client_key = key_of(in.public_key, "public key");
  if (!client_key) return std::unexpected(client_key.error());
  config.public_key = *client_key;
  return config;
}

}  // namespace quillon::capi
