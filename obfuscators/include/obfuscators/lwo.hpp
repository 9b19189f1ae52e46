// The LWO obfuscator: datagrams stay UDP, one for one, their leading bytes disguised.
#pragma once

#include "obfuscators/config.hpp"
#include "obfuscators/obfuscator.hpp"

#include <expected>
#include <memory>

namespace quillon::lwo {

struct LwoSettings {
  asio::ip::udp::endpoint server;
  std::uint16_t listen_port = 0;
  std::optional<std::uint32_t> fwmark;
  WireGuardKey server_public_key{};
  WireGuardKey client_public_key{};  // 32 zero bytes when absent (v2 only)
  LwoVersion version = LwoVersion::V1;
};

// Builds the runtime, binds the local and the server socket and returns the LwoObfuscator.
std::expected<std::unique_ptr<Obfuscator>, ObfuscatorError> create_lwo_obfuscator(
    const LwoSettings& settings);

}  // namespace quillon::lwo
