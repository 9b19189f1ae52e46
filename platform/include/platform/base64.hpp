// Strict standard Base64 (RFC 4648 section 4, canonical padding, no whitespace).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace quillon {

// On failure the error is one of the decoder messages: "Invalid symbol B, offset I.",
// "Invalid input length: N", "Invalid last symbol B, offset I." or "Invalid padding".
std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text);

}  // namespace quillon
