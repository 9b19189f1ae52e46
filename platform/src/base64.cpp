#include "platform/base64.hpp"

namespace quillon {

std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text) {
  // Placeholder until the strict decoder lands.
  (void)text;
  return std::unexpected(std::string("Invalid padding"));
}

}  // namespace quillon
