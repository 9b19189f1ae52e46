// SPDX-License-Identifier: MIT
// The operating system's random source.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <system_error>

namespace quillon::os {

// Fills `out` from getrandom(2), retrying on EINTR and short reads. Never falls back to a
// weaker source: on failure the error is returned and `out` must not be used.
std::expected<void, std::error_code> fill_random(std::span<std::uint8_t> out);

}  // namespace quillon::os
