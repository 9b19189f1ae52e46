#include "obfuscators/lwo.hpp"

namespace quillon::lwo {

std::expected<std::unique_ptr<Obfuscator>, ObfuscatorError> create_lwo_obfuscator(
    const LwoSettings&) {
  return std::unexpected(ObfuscatorError::other("the LWO obfuscator is not built yet"));
}

}  // namespace quillon::lwo
