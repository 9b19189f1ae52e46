// SPDX-License-Identifier: MIT
#include "platform/service.hpp"

#include <string>

#if QUILLON_WITH_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace quillon::service {

namespace {

std::error_code notify(const std::string& state) {
#if QUILLON_WITH_SYSTEMD
  // NOTIFY_SOCKET stays set (first argument 0): the program may notify more than once.
  const int sent = ::sd_notify(0, state.c_str());
  return sent < 0 ? std::error_code(-sent, std::system_category()) : std::error_code();
#else
  // The static builds for routers: Debian ships libsystemd as a shared library only, and those
  // machines do not run systemd. Nothing is sent; a unit of Type=notify would not see the
  // program become ready, so such a build belongs under another service manager.
  (void)state;
  return {};
#endif
}

}  // namespace

bool notifications_supported() {
  return QUILLON_WITH_SYSTEMD != 0;
}

std::error_code notify_ready(std::string_view status) {
  return notify("READY=1\nSTATUS=" + std::string(status));
}

std::error_code notify_stopping() {
  return notify("STOPPING=1");
}

}  // namespace quillon::service
