// SPDX-License-Identifier: MIT
// What a failed call of the C interface hands back: a status code and a message for the caller's
// error buffer.
#pragma once

#include <quillon/obfuscator.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace quillon::capi {

struct Failure {
  quillon_status status;
  std::string message;
};

// Copies `text` into the caller's buffer of `size` bytes, NUL-terminated; a longer text is cut at
// the last whole UTF-8 character that fits. Nothing is written when `buffer` is null or `size`
// is 0.
void copy_message(std::string_view text, char* buffer, std::size_t size) noexcept;

}  // namespace quillon::capi
