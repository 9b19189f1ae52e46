// SPDX-License-Identifier: MIT
#include "platform/random.hpp"

#include <sys/random.h>

#include <cerrno>

namespace quillon::os {

// Fills all of `out` from the kernel's random source, or returns the system error; an empty span
// succeeds without a call.
std::expected<void, std::error_code> fill_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::system_category()));
    }
    // A call may deliver fewer bytes than asked: the next one continues after them.
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace quillon::os
