// SPDX-License-Identifier: MIT
#include "platform/os_error.hpp"

#include <fmt/format.h>

#include <asio/error.hpp>
#include <cerrno>
#include <cstring>
#include <new>

namespace quillon::os {
namespace {

// Brings system error numbers, error codes and captured exceptions to common codes and texts.
// as_os_error moves asio's system codes to the standard category, exception_error applies it to
// what an exception carries, and the text functions build on both. A category of its own words an
// errno value with its symbolic name.
class ErrnoNameCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "errno"; }
  std::string message(int value) const override {
    return error_name(value) + ": " + error_description(value);
  }
  std::error_condition default_error_condition(int value) const noexcept override {
    // Lets codes of this category compare equal to std::errc values.
    return {value, std::generic_category()};
  }
};

}  // namespace

std::string error_description(int code) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in `buffer`.
  const char* text = ::strerror_r(code, buffer, sizeof buffer);
  return text != nullptr ? std::string(text) : fmt::format("Unknown error {}", code);
}

std::string error_name(int code) {
  const char* name = ::strerrorname_np(code);
  return name != nullptr ? std::string(name) : fmt::format("E{}", code);
}

std::string error_text(int code) {
  return fmt::format("{} (os error {})", error_description(code), code);
}

const std::error_category& errno_name_category() {
  // Categories compare by address, so there must be a single instance.
  static const ErrnoNameCategory category;
  return category;
}

std::error_code as_os_error(const std::error_code& error) {
  // asio has its own category object, so without this step the same errno from asio and from std
  // would be unequal codes.
  if (error.category() == asio::error::get_system_category()) {
    return {error.value(), std::system_category()};
  }
  return error;
}

std::string error_text(const std::error_code& error) {
  const std::error_code os_error = as_os_error(error);
  if (os_error.category() == std::system_category() ||
      os_error.category() == std::generic_category()) {
    return error_text(os_error.value());
  }
  return os_error.message();
}

// Rethrows to find the type, so exception must not be null.
std::optional<std::error_code> exception_error(const std::exception_ptr& exception) {
  try {
    std::rethrow_exception(exception);
  } catch (const std::system_error& error) {
    return as_os_error(error.code());
  } catch (const std::bad_alloc&) {
    // bad_alloc carries no code; ENOMEM stands in for it.
    return std::error_code(ENOMEM, std::system_category());
  } catch (...) {
    return std::nullopt;
  }
}

std::string exception_text(const std::exception_ptr& exception) {
  if (const auto error = exception_error(exception)) return error_text(*error);
  try {
    std::rethrow_exception(exception);
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace quillon::os
