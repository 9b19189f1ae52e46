// SPDX-License-Identifier: MIT
// Frames written to a TCP stream in gathered writes: every frame is two buffers, its header and
// its datagram where it was received, and one write takes as many of them as the stream does.
#pragma once

#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/socket_base.hpp>
#include <cstddef>
#include <span>
#include <system_error>
#include <utility>

namespace quillon::framing {

// Frames per gathered write: a header and a datagram buffer each, IOV_MAX (1024) buffers.
inline constexpr std::size_t FRAMES_PER_WRITE = 512;

// A non-blocking TCP socket as the writers of frames see it: a gathered write takes up to
// IOV_MAX buffers in one system call (Asio's write_some takes 64), so a batch of frames, two
// buffers each, goes in as few writes as the stream allows.
class GatheringStream {
 public:
  explicit GatheringStream(asio::ip::tcp::socket& socket) : socket_(socket) {}

  // One sendmsg of the buffers from the first on, as many as one call takes, without waiting:
  // the bytes written, or the error (would_block when the stream's buffer is full).
  std::size_t write_some(std::span<const asio::const_buffer> buffers, std::error_code& error);

  template <typename Token>
  auto async_wait(asio::socket_base::wait_type wait, Token&& token) {
    return socket_.async_wait(wait, std::forward<Token>(token));
  }

 private:
  asio::ip::tcp::socket& socket_;
};

// What is left of `buffers` after a write took their first `written` bytes: the buffers written
// whole are dropped, empty ones at the front with them (an empty datagram's, which no write
// takes a byte of), and the one written in part is trimmed in place to its unwritten bytes. The
// rest of `buffers`, in order; none once every byte is written.
std::span<asio::const_buffer> advance_buffers(std::span<asio::const_buffer> buffers,
                                              std::size_t written);

}  // namespace quillon::framing
