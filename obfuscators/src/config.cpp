#include "obfuscators/config.hpp"

namespace quillon {

std::string_view to_string(ObfuscationMethod method) {
  switch (method) {
    case ObfuscationMethod::NoObfuscation:
      return "NoObfuscation";
    case ObfuscationMethod::Lwo:
      return "Lwo";
    case ObfuscationMethod::Masque:
      return "Masque";
    case ObfuscationMethod::UdpOverTcp:
      return "UdpOverTcp";
    case ObfuscationMethod::Shadowsocks:
      return "Shadowsocks";
  }
  return "Unknown";
}

std::string_view to_string(LwoVersion version) {
  switch (version) {
    case LwoVersion::V1:
      return "V1";
    case LwoVersion::V2:
      return "V2";
  }
  return "Unknown";
}

std::string debug_string(const Config& config) {
  // Placeholder until the multi-line form lands.
  return std::string("Config { method: ") + std::string(to_string(config.method)) + " }";
}

asio::ip::udp::endpoint server_address(const Config& config) {
  if (config.server_ipv4) {
    return {*config.server_ipv4, config.server_port};
  }
  if (config.server_ipv6) {
    return {*config.server_ipv6, config.server_port};
  }
  return {asio::ip::address_v6(), config.server_port};
}

}  // namespace quillon
