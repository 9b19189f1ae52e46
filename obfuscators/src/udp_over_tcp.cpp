#include "obfuscators/udp_over_tcp.hpp"

namespace quillon {

std::expected<std::unique_ptr<Obfuscator>, ObfuscatorError> create_udp_over_tcp_obfuscator(
    const Config&) {
  return std::unexpected(ObfuscatorError::other("the UDP-over-TCP obfuscator is not built yet"));
}

}  // namespace quillon
