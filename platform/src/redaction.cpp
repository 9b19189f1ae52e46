// SPDX-License-Identifier: MIT
#include "platform/redaction.hpp"

#include <cstdlib>
#include <string>

#include "platform/address.hpp"
#include "platform/utf8.hpp"

namespace quillon::log {
namespace {

// Writes an endpoint to the log as text or as a fixed placeholder, as the environment variable
// REDACT_LOGS decides. The formatter asks for each value it writes, but the variable is read once
// per process, so a later change has no effect.
bool read_redaction_switch() {
  const char* value = std::getenv("REDACT_LOGS");
  if (value == nullptr) return false;
  const std::string_view text(value);
  // A value that is not valid UTF-8 counts as unset: redaction stays off.
  if (!utf8::is_valid(text)) return false;
  // Only exactly "0" turns it off; "false" or "00" turns it on.
  return text != "0";
}

}  // namespace

bool redaction_enabled() {
  // Initialised once, thread-safely, on the first call; read without locking afterwards.
  static const bool enabled = read_redaction_switch();
  return enabled;
}

}  // namespace quillon::log

auto fmt::formatter<quillon::log::Redacted>::format(const quillon::log::Redacted& value,
                                                    fmt::format_context& context) const
    -> decltype(context.out()) {
  if (quillon::log::redaction_enabled()) {
    return fmt::formatter<std::string_view>::format("[REDACTED]", context);
  }
  const std::string text = quillon::net::format_endpoint(value.address);
  return fmt::formatter<std::string_view>::format(text, context);
}
