// The LWO obfuscator: datagrams stay UDP, one for one, their leading bytes disguised.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <system_error>

#include "obfuscators/config.hpp"
#include "obfuscators/obfuscator.hpp"
#include "platform/random.hpp"

namespace quillon::lwo {

// Where the outbound loops take their random bytes: fills the span, or fails and leaves it
// unusable. The operating system's source in production; tests inject failures through it.
using RandomFill = std::expected<void, std::error_code> (*)(std::span<std::uint8_t> out);

struct LwoSettings {
  asio::ip::udp::endpoint server;
  std::uint16_t listen_port = 0;
  std::optional<std::uint32_t> fwmark;
  WireGuardKey server_public_key{};
  WireGuardKey client_public_key{};  // 32 zero bytes when absent (v2 only)
  LwoVersion version = LwoVersion::V1;
  RandomFill random = os::fill_random;
};

// Builds the runtime, binds the local and the server socket and returns the LwoObfuscator.
// Everything opened is closed again when an error is returned.
std::expected<std::unique_ptr<Obfuscator>, ObfuscatorError> create_lwo_obfuscator(
    const LwoSettings& settings);

}  // namespace quillon::lwo
