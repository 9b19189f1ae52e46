// SPDX-License-Identifier: MIT
// Datagrams carried on a TCP stream as frames (framing/frame.hpp), both ways between a connected
// UDP socket and a connected TCP stream.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <tuple>
#include <utility>

#include "forwarder/error.hpp"
#include "framing/frame.hpp"
#include "framing/gathering_stream.hpp"
#include "platform/asio_compat.hpp"
#include "platform/counters.hpp"
#include "platform/receive_batch.hpp"

namespace quillon::forwarder {

// The buffers of one forwarding, taken before it starts so that a shortage of memory shows when
// the forwarder is created, not once it runs: the TCP-to-UDP direction's frame buffer, which
// also takes the peeked first datagram, and the UDP-to-TCP direction's receive batch.
struct ForwardBuffers {
  static std::expected<ForwardBuffers, std::error_code> allocate();

  std::span<std::uint8_t> frame_buffer() const {
    return {frames.get(), framing::FRAME_BUFFER_SIZE};
  }

  std::unique_ptr<std::uint8_t[]> frames;
  net::ReceiveBatch datagrams;
};

// The two halves of one TCP connection. The read half belongs to the TCP-to-UDP direction, the
// write half to the UDP-to-TCP direction. Releasing the write half shuts down the sending side
// (the server sees the end of the stream); the connection closes when both are released.
class TcpReadHalf {
 public:
  explicit TcpReadHalf(std::shared_ptr<asio::ip::tcp::socket> socket)
      : socket_(std::move(socket)) {}
  asio::ip::tcp::socket& socket() { return *socket_; }

 private:
  std::shared_ptr<asio::ip::tcp::socket> socket_;
};

class TcpWriteHalf {
 public:
  explicit TcpWriteHalf(std::shared_ptr<asio::ip::tcp::socket> socket)
      : socket_(std::move(socket)) {}
  TcpWriteHalf(TcpWriteHalf&&) noexcept = default;
  TcpWriteHalf& operator=(TcpWriteHalf&& other) noexcept;
  TcpWriteHalf(const TcpWriteHalf&) = delete;
  TcpWriteHalf& operator=(const TcpWriteHalf&) = delete;
  ~TcpWriteHalf() { release(); }

  asio::ip::tcp::socket& socket() { return *socket_; }

 private:
  void release();
  std::shared_ptr<asio::ip::tcp::socket> socket_;
};

std::pair<TcpReadHalf, TcpWriteHalf> split(asio::ip::tcp::socket stream);

// Writes every byte of `frames` (the buffers of the frames, in order) to `stream`, gathering as
// many per write as the stream takes and continuing partial writes. The stream is non-blocking
// (production's is a GatheringStream): a write is tried at once and waits for room only when
// the stream's buffer is full; `waited` is set when it had to. A write that accepts no bytes
// fails with WriteZero. The frames' buffers are advanced past what was written, and `frames`
// keeps the buffers not written whole: none once every byte is written.
template <typename NonBlockingStream>
asio::awaitable<std::error_code> write_frames(NonBlockingStream& stream,
                                              std::span<asio::const_buffer>& frames, bool& waited) {
  while (!frames.empty()) {
    std::error_code error;
    std::size_t written = stream.write_some(frames, error);
    if (error == asio::error::would_block || error == asio::error::try_again) {
      waited = true;
      std::tie(error) = co_await stream.async_wait(asio::socket_base::wait_write, net::use_nothrow);
      if (error) co_return error;
      continue;
    }
    if (error) co_return error;
    if (written == 0) co_return make_error_code(ForwardErrc::WriteZero);
    frames = framing::advance_buffers(frames, written);
  }
  co_return std::error_code{};
}

// Carries datagrams both ways until either direction ends, then cancels the other where it
// stands. Both directions run inside the calling task, each in its half of `buffers`; `offload`
// is what the UDP socket does (net::enable_offload). Each direction logs its own failure, an
// exception included, and ends without throwing, so that either end always ends the other.
// Each direction adds what it carried and what a failed send lost to `counters` once per batch
// (per read of the stream toward the client, per receive toward the server).
asio::awaitable<void> forward_both_directions(asio::ip::udp::socket udp, asio::ip::tcp::socket tcp,
                                              std::optional<std::chrono::nanoseconds> read_timeout,
                                              ForwardBuffers& buffers,
                                              stats::TrafficCounters& counters,
                                              net::Offload offload = {});

// Server to client: every complete frame read from the stream goes to the client as one
// datagram, runs of them segmented when `segmentation` allows. Ends at the end of the stream or
// on the first failure; when that is a failed send, the datagram that failed and every complete
// frame still held count as dropped by it.
asio::awaitable<void> forward_tcp_to_udp(TcpReadHalf tcp,
                                         std::shared_ptr<asio::ip::udp::socket> udp,
                                         std::optional<std::chrono::nanoseconds> read_timeout,
                                         std::span<std::uint8_t> buffer,
                                         stats::TrafficCounters& counters,
                                         bool segmentation = false);

// Client to server: every datagram from the client goes to the stream as one frame. Ends only
// on a failure or when cancelled; a failed write of the stream drops the datagrams of its batch
// that were not written yet.
asio::awaitable<void> forward_udp_to_tcp(std::shared_ptr<asio::ip::udp::socket> udp,
                                         TcpWriteHalf tcp, net::ReceiveBatch& received,
                                         stats::TrafficCounters& counters);

}  // namespace quillon::forwarder
