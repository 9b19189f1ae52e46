// SPDX-License-Identifier: MIT
// Datagrams carried on a TCP stream as frames, both ways between a connected UDP socket and a
// connected TCP stream.
//
// Frame on the stream: the datagram's length L as an unsigned 16-bit big-endian number, then
// the L bytes of the datagram. Nothing else: no magic, version, flags, checksum or padding.
#pragma once

#include <array>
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
#include "platform/asio_compat.hpp"
#include "platform/counters.hpp"
#include "platform/datagram_batch.hpp"

namespace quillon::forwarder {

// Each direction owns one buffer of this size. A frame must fit in it whole, header included.
inline constexpr std::size_t FRAME_BUFFER_SIZE = 65535;
inline constexpr std::size_t FRAME_HEADER_SIZE = 2;
// The largest datagram the forwarder carries, in either direction.
inline constexpr std::size_t MAX_DATAGRAM_SIZE = FRAME_BUFFER_SIZE - FRAME_HEADER_SIZE;

// The buffers of one forwarding, taken before it starts so that a shortage of memory shows when
// the forwarder is created, not once it runs: the TCP-to-UDP direction's frame buffer, which
// also takes the peeked first datagram, and the UDP-to-TCP direction's receive batch.
struct ForwardBuffers {
  static std::expected<ForwardBuffers, std::error_code> allocate();

  std::span<std::uint8_t> frame_buffer() const { return {frames.get(), FRAME_BUFFER_SIZE}; }

  std::unique_ptr<std::uint8_t[]> frames;
  net::ReceiveBatch datagrams;
};

using FrameHeader = std::array<std::uint8_t, FRAME_HEADER_SIZE>;

// The frame header of a datagram of `length` bytes: the length, big-endian.
FrameHeader encode_frame_header(std::uint16_t length);

// The datagram of the first frame at the start of `data` (it lies right behind the two header
// bytes), or nothing when fewer than two bytes are there or the frame is not complete yet.
std::optional<std::span<const std::uint8_t>> take_frame(std::span<const std::uint8_t> data);

// Reassembly of frames read from the stream into one frame buffer. The bytes not yet processed
// ("held") sit at the buffer's start; a read appends behind them; complete frames are then
// taken in order straight from the buffer, and `finish` moves only a trailing partial frame to
// the start. Once the buffer holds FRAME_BUFFER_SIZE bytes without a complete frame (a length
// field of 65534 or 65535), `free_space` is empty: that frame can never complete.
class FrameReassembler {
 public:
  explicit FrameReassembler(std::span<std::uint8_t> buffer) : buffer_(buffer) {}

  // Where the next read goes: the buffer behind the held bytes.
  std::span<std::uint8_t> free_space() const { return buffer_.subspan(held_); }
  // Adds `count` bytes just read into free_space() to the held bytes.
  void commit(std::size_t count) { held_ += count; }
  // The datagram of the next complete frame among the held bytes, in order of arrival.
  std::optional<std::span<const std::uint8_t>> next_frame();
  // Ends one round of next_frame(): moves the trailing partial frame, if any, to the buffer's
  // start and returns how many bytes the taken frames processed.
  std::size_t finish();

  std::size_t held() const { return held_; }

 private:
  std::span<std::uint8_t> buffer_;
  std::size_t held_ = 0;
  std::size_t cursor_ = 0;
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

// Frames per gathered write: a header and a datagram buffer each, IOV_MAX (1024) buffers.
inline constexpr std::size_t FRAMES_PER_WRITE = 512;

// The TCP socket of the UDP-to-TCP direction as write_frames sees it: a gathered write takes up
// to IOV_MAX buffers in one system call (Asio's write_some takes 64), so a batch of frames, two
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
    // Drop the buffers written whole (an empty datagram's among them), then step into the one
    // written in part.
    while (!frames.empty() && written >= frames.front().size()) {
      written -= frames.front().size();
      frames = frames.subspan(1);
    }
    if (written > 0) frames.front() += written;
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
