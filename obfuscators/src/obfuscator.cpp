#include "obfuscators/obfuscator.hpp"

#include "platform/os_error.hpp"

namespace quillon {

ObfuscatorError ObfuscatorError::os(std::error_code error) {
  return ObfuscatorError(os::as_os_error(error));
}

std::string ObfuscatorError::display() const {
  if (const auto* error = std::get_if<std::error_code>(&cause_)) {
    return os::error_text(*error);
  }
  return std::get<std::string>(cause_);
}

std::expected<Runtime, ObfuscatorError> make_runtime() {
  // Asio reports a failure to create its reactor (epoll, eventfd, timerfd) by exception.
  try {
    return std::make_unique<asio::io_context>(1);
  } catch (const std::system_error& error) {
    return std::unexpected(ObfuscatorError::os(error.code()));
  }
}

}  // namespace quillon
