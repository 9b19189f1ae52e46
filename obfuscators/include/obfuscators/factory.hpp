// SPDX-License-Identifier: MIT
#pragma once

#include "obfuscators/config.hpp"
#include "obfuscators/obfuscator.hpp"

#include <expected>
#include <memory>

namespace quillon {

// Logs the configuration, refuses what cannot be built, and returns a bound obfuscator.
std::expected<std::unique_ptr<Obfuscator>, ObfuscatorError> create_obfuscator(
    const Config& config);

}  // namespace quillon
