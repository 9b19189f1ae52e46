// SPDX-License-Identifier: MIT
// The caller's quillon_config turned into the obfuscators' Config.
#pragma once

#include <quillon/obfuscator.h>

#include <cstddef>
#include <expected>

#include "failure.hpp"
#include "obfuscators/config.hpp"

namespace quillon::capi {

// Size of the first layout of quillon_config, which ends with socket_context.
inline constexpr std::size_t CONFIG_FIRST_LAYOUT_SIZE =
    offsetof(quillon_config, socket_context) + sizeof(void*);

// Checks the values of `config` and fills a Config. Keys and the LWO version are only taken for
// methods other than udp-over-tcp, which has no use for them.
std::expected<Config, Failure> to_config(const quillon_config& config);

}  // namespace quillon::capi
