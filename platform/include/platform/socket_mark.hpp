// SPDX-License-Identifier: MIT
// The firewall mark of a socket (SO_MARK, Linux).
#pragma once

#include <cstdint>
#include <expected>
#include <system_error>

namespace quillon::os {

// Sets SO_MARK on socket `fd` as a 4-byte unsigned value. The error is the bare error number
// (os::errno_name_error): its text is the symbolic name, ": " and the description, as in
// "EPERM: Operation not permitted".
std::expected<void, std::error_code> set_socket_mark(int fd, std::uint32_t mark);

}  // namespace quillon::os
