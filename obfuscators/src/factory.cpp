#include "obfuscators/factory.hpp"

#include "obfuscators/lwo.hpp"
#include "obfuscators/udp_over_tcp.hpp"
#include "platform/log.hpp"

#include <fmt/format.h>

namespace quillon {

std::expected<std::unique_ptr<Obfuscator>, ObfuscatorError> create_obfuscator(
    const Config& config) {
  LOG_INFO("obfuscators::factory", "Creating obfuscator for config: {}", debug_string(config));

  switch (config.method) {
    case ObfuscationMethod::Lwo:
      break;
    case ObfuscationMethod::UdpOverTcp:
      return create_udp_over_tcp_obfuscator(config);
    case ObfuscationMethod::NoObfuscation:
    case ObfuscationMethod::Masque:
    case ObfuscationMethod::Shadowsocks:
    default:
      return std::unexpected(ObfuscatorError::invalid_input(
          fmt::format("obfuscation method not implemented: {}", to_string(config.method))));
  }

  lwo::LwoSettings settings;
  settings.server = server_address(config);
  if (!config.server_public_key) {
    return std::unexpected(
        ObfuscatorError::invalid_input("LWO requires the WireGuard server public key"));
  }
  settings.server_public_key = *config.server_public_key;
  switch (config.lwo_version) {
    case LwoVersion::V1:
      LOG_INFO("obfuscators::lwo", "Using LWO v1 obfuscation");
      if (!config.public_key) {
        return std::unexpected(
            ObfuscatorError::invalid_input("LWO v1 requires the WireGuard public key"));
      }
      settings.client_public_key = *config.public_key;
      break;
    case LwoVersion::V2:
      LOG_INFO("obfuscators::lwo", "Using LWO v2 obfuscation");
      settings.client_public_key = config.public_key.value_or(WireGuardKey{});
      break;
  }
  settings.version = config.lwo_version;
  settings.listen_port = config.listen_port;
  settings.fwmark = config.fwmark;
  return lwo::create_lwo_obfuscator(settings);
}

}  // namespace quillon
