// SPDX-License-Identifier: MIT
#include "platform/socket_mark.hpp"

#include <sys/socket.h>

#include <cerrno>

#include "platform/os_error.hpp"

namespace quillon::os {

// Sets the mark that Linux routing and firewall rules can match on the socket's packets; without
// the needed privilege the kernel refuses.
std::expected<void, std::error_code> set_socket_mark(int fd, std::uint32_t mark) {
  if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) {
    return std::unexpected(errno_name_error(errno));
  }
  return {};
}

}  // namespace quillon::os
