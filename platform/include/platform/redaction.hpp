// SPDX-License-Identifier: MIT
// The redaction of client addresses in log lines, switched by the environment variable
// REDACT_LOGS.
#pragma once

#include <fmt/format.h>

#include <asio/ip/udp.hpp>
#include <string_view>

namespace quillon::log {

// Whether client addresses are hidden in the log: read from REDACT_LOGS the first time it is
// asked, never again. Off when the variable is absent, not valid UTF-8, or exactly "0"; on for
// any other value, the empty text included.
bool redaction_enabled();

// A client address as the log shows it: "[REDACTED]" when redaction is on, else its usual text.
struct Redacted {
  asio::ip::udp::endpoint address;
};

}  // namespace quillon::log

template <>
struct fmt::formatter<quillon::log::Redacted> : fmt::formatter<std::string_view> {
  auto format(const quillon::log::Redacted& value, fmt::format_context& context) const
      -> decltype(context.out());
};
