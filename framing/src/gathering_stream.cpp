// SPDX-License-Identifier: MIT
#include "framing/gathering_stream.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>

namespace quillon::framing {

std::size_t GatheringStream::write_some(std::span<const asio::const_buffer> buffers,
                                        std::error_code& error) {
  std::array<iovec, IOV_MAX> parts;
  const std::size_t n = std::min(buffers.size(), parts.size());
  for (std::size_t i = 0; i < n; ++i) {
    // The system reads the bytes only: the cast is for iovec's field type.
    parts[i] = {const_cast<void*>(buffers[i].data()), buffers[i].size()};
  }
  msghdr message{};
  message.msg_iov = parts.data();
  message.msg_iovlen = n;
  for (;;) {
    // MSG_NOSIGNAL: a stream closed by the other end fails with EPIPE, not with the signal.
    const ssize_t written =
        ::sendmsg(socket_.native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (written >= 0) {
      error = {};
      return static_cast<std::size_t>(written);
    }
    if (errno == EINTR) continue;
    error = errno == EAGAIN || errno == EWOULDBLOCK
                ? make_error_code(asio::error::would_block)
                : std::error_code(errno, asio::error::get_system_category());
    return 0;
  }
}

std::span<asio::const_buffer> advance_buffers(std::span<asio::const_buffer> buffers,
                                              std::size_t written) {
  while (!buffers.empty() && written >= buffers.front().size()) {
    written -= buffers.front().size();
    buffers = buffers.subspan(1);
  }
  if (!buffers.empty()) buffers.front() += written;
  return buffers;
}

}  // namespace quillon::framing
