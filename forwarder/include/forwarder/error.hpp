// SPDX-License-Identifier: MIT
// Error values of the forwarder: the causes it reports besides OS errors, the `Context` error
// that puts a fixed message in front of a cause, and the chained error text.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

namespace quillon::forwarder {

// Causes that come from the forwarder itself rather than from the system.
enum class ForwardErrc {
  DeadlineElapsed = 1,  // "deadline has elapsed": a read exceeded the read timeout
  WriteZero = 2,        // "write zero": a write accepted no bytes
};

const std::error_category& forward_category();
std::error_code make_error_code(ForwardErrc error);

// Display text of a cause: "<description> (os error N)" for an OS error, the cause's own text
// otherwise. None of these causes has a further cause.
std::string cause_text(const std::error_code& cause);

// Separator between an error and each of its causes in the chained error text.
inline constexpr std::string_view CAUSED_BY = "\nCaused by: ";

// The display text of an error followed by its cause: `display` + `separator` + cause text.
std::string chained_error_text(std::string_view display, const std::error_code& cause,
                               std::string_view separator = CAUSED_BY);

// A fixed message in front of the error that made a direction fail.
struct Context {
  std::string_view msg;
  std::error_code inner;

  std::string_view display() const { return msg; }
  const std::error_code& cause() const { return inner; }
  // `Context { msg: "...", inner: ... }`
  std::string debug() const;
};

std::string chained_error_text(const Context& error, std::string_view separator = CAUSED_BY);

}  // namespace quillon::forwarder

template <>
struct std::is_error_code_enum<quillon::forwarder::ForwardErrc> : std::true_type {};
