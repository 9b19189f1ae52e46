// SPDX-License-Identifier: MIT
#include "obfuscators/obfuscator.hpp"

#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "platform/asio_compat.hpp"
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
  // Asio creates its reactor with the first I/O object and reports a failure by exception: a
  // socket object that is never opened makes it exist now.
  try {
    auto runtime = std::make_unique<asio::io_context>(1);
    asio::ip::udp::socket reactor_maker(*runtime);
    return runtime;
  } catch (const std::system_error& error) {
    return std::unexpected(ObfuscatorError::os(error.code()));
  } catch (const std::bad_alloc&) {
    return std::unexpected(ObfuscatorError::os(std::make_error_code(std::errc::not_enough_memory)));
  }
}

asio::awaitable<void> watch_stop_flag(StopFlag stop, std::chrono::milliseconds first_check) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now() + first_check;
  for (;;) {
    tick.expires_at(next);
    const auto [error] = co_await tick.async_wait(net::use_nothrow);
    if (error || stop->load()) co_return;
    next += STOP_CHECK_PERIOD;
  }
}

}  // namespace quillon
