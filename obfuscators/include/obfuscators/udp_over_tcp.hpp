// The UDP-over-TCP obfuscator: the forwarder behind the obfuscator interface.
#pragma once

#include "obfuscators/config.hpp"
#include "obfuscators/obfuscator.hpp"

#include <expected>
#include <memory>

namespace quillon {

std::expected<std::unique_ptr<Obfuscator>, ObfuscatorError> create_udp_over_tcp_obfuscator(
    const Config& config);

}  // namespace quillon
