// SPDX-License-Identifier: MIT
// Text forms of operating-system error numbers.
#pragma once

#include <cerrno>
#include <exception>
#include <optional>
#include <string>
#include <system_error>

namespace quillon::os {

// The system's description of errno `code`, e.g. "Operation not permitted".
std::string error_description(int code);

// The symbolic name of errno `code`, e.g. "EPERM"; "E<number>" when the system has none.
std::string error_name(int code);

// "<description> (os error <number>)", the program's usual display of an OS error.
std::string error_text(int code);
std::string error_text(const std::error_code& error);

// The same error in std::system_category when it is an errno number in another category (Asio
// reports socket failures in a system category of its own); other errors unchanged.
std::error_code as_os_error(const std::error_code& error);

// An error number reported bare, shown as its symbolic name, ": " and its description
// ("EPERM: Operation not permitted"). Compares equal to the matching std::errc.
const std::error_category& errno_name_category();
inline std::error_code errno_name_error(int number) {
  return {number, errno_name_category()};
}

// The OS error that an exception stands for: the code of a std::system_error, ENOMEM for
// std::bad_alloc; nothing for any other exception.
std::optional<std::error_code> exception_error(const std::exception_ptr& exception);
// The text of an exception: its OS error's text, else its own message.
std::string exception_text(const std::exception_ptr& exception);

// The error_code of the current errno.
inline std::error_code last_error() {
  return {errno, std::system_category()};
}

}  // namespace quillon::os
