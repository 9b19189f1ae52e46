// SPDX-License-Identifier: MIT
// The LWO obfuscator: datagrams stay UDP, one for one, their leading bytes disguised.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "obfuscators/config.hpp"
#include "obfuscators/lwo/random.hpp"
#include "obfuscators/obfuscator.hpp"
#include "platform/random.hpp"
#include "platform/udp_offload.hpp"

namespace quillon::lwo {

struct LwoSettings {
  asio::ip::udp::endpoint server;
  std::uint16_t listen_port = 0;
  std::optional<std::uint32_t> fwmark;
  WireGuardKey server_public_key{};
  WireGuardKey client_public_key{};  // 32 zero bytes when absent (v2 only)
  LwoVersion version = LwoVersion::V1;
  RandomFill random = os::fill_random;
  // The UDP offload to turn on where the system supports it.
  net::Offload offload = net::allowed_offload();
};

// The factory's way to build `Lwo`: refuses a configuration without the keys that its version
// needs, logs the version, and goes on as create_from_settings.
std::expected<std::unique_ptr<Obfuscator>, ObfuscatorError> create_lwo_obfuscator(
    const Config& config);

// Builds the runtime, takes the loops' buffers, binds the local and the server socket and
// returns the LwoObfuscator. Refuses a server address that is the local socket's own. Everything
// taken is released again when an error is returned.
std::expected<std::unique_ptr<Obfuscator>, ObfuscatorError> create_from_settings(
    const LwoSettings& settings);

}  // namespace quillon::lwo
