// SPDX-License-Identifier: MIT
#include "platform/service.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>

#if QUILLON_WITH_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace quillon::service {

namespace {

#if QUILLON_WITH_SYSTEMD

std::error_code from_result(int result) {
  return result < 0 ? std::error_code(-result, std::system_category()) : std::error_code();
}

std::error_code notify(const std::string& state) {
  // NOTIFY_SOCKET stays set (first argument 0): the program may notify more than once.
  return from_result(::sd_notify(0, state.c_str()));
}

// Waits, a second at most, until the manager has read what was sent before: it takes
// notifications from the service's main process only, so one still queued when the process has
// ended would be dropped.
std::error_code wait_until_read() {
  constexpr std::uint64_t ONE_SECOND_IN_US = 1'000'000;
  if (std::getenv("NOTIFY_SOCKET") == nullptr) return {};
  return from_result(::sd_notify_barrier(0, ONE_SECOND_IN_US));
}

#else

// The static builds for routers: Debian ships libsystemd as a shared library only, and those
// machines do not run systemd. Nothing is sent; a unit of Type=notify would not see the program
// become ready, so such a build belongs under another service manager.
std::error_code notify(const std::string&) { return {}; }
std::error_code wait_until_read() { return {}; }

#endif

}  // namespace

bool notifications_supported() { return QUILLON_WITH_SYSTEMD != 0; }

std::error_code notify_ready(std::string_view status) {
  return notify("READY=1\nSTATUS=" + std::string(status));
}

std::error_code notify_stopping() { return notify("STOPPING=1"); }

std::error_code notify_status(std::string_view status) {
  if (const auto error = notify("STATUS=" + std::string(status.substr(0, status.find('\n'))))) {
    return error;
  }
  return wait_until_read();
}

}  // namespace quillon::service
