// SPDX-License-Identifier: MIT
#pragma once

#include <expected>
#include <memory>

#include "obfuscators/config.hpp"
#include "obfuscators/obfuscator.hpp"

namespace quillon {

// Logs the configuration, refuses what cannot be built, and returns a bound obfuscator.
std::expected<std::unique_ptr<Obfuscator>, ObfuscatorError> create_obfuscator(const Config& config);

// Whether create_obfuscator can build `method` at all: any other method is refused whatever
// the rest of the configuration says.
bool is_built(ObfuscationMethod method);

}  // namespace quillon
