// SPDX-License-Identifier: MIT
#include "forwarder/error.hpp"

#include <fmt/format.h>

#include "platform/os_error.hpp"

namespace quillon::forwarder {
namespace {

// Gives ForwardErrc values a place in std::error_code and turns errors into log text.
// make_error_code pairs the enum's number with the one category object, and message() maps that
// number back to words. The chained_error_text overloads join a display text, a separator and the
// cause's text; the Context overload only unpacks its argument for the other.
class ForwardCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "forwarder"; }
  std::string message(int value) const override {
    switch (static_cast<ForwardErrc>(value)) {
      case ForwardErrc::DeadlineElapsed:
        return "deadline has elapsed";
      case ForwardErrc::WriteZero:
        return "write zero";
    }
    return "unknown forwarder error";
  }
};

}  // namespace

const std::error_category& forward_category() {
  // Error codes compare their categories by address, so one shared instance is needed for two
  // codes of equal value to match.
  static const ForwardCategory category;
  return category;
}

std::error_code make_error_code(ForwardErrc error) {
  return {static_cast<int>(error), forward_category()};
}

std::string cause_text(const std::error_code& cause) {
  return os::error_text(cause);
}

std::string chained_error_text(std::string_view display, const std::error_code& cause,
                               std::string_view separator) {
  std::string text(display);
  text += separator;
  text += cause_text(cause);
  return text;
}

std::string chained_error_text(const Context& error, std::string_view separator) {
  return chained_error_text(error.display(), error.cause(), separator);
}

std::string Context::debug() const {
  return fmt::format("Context {{ msg: \"{}\", inner: \"{}\" }}", msg, cause_text(inner));
}

}  // namespace quillon::forwarder
