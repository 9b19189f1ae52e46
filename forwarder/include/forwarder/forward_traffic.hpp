// Datagrams carried on a TCP stream as frames, both ways between a connected UDP socket and a
// connected TCP stream.
//
// Frame on the stream: the datagram's length L as an unsigned 16-bit big-endian number, then
// the L bytes of the datagram. Nothing else: no magic, version, flags, checksum or padding.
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
#include "platform/asio_compat.hpp"
#include "platform/datagram_batch.hpp"

namespace quillon::forwarder {

// Each direction owns one buffer of this size. A frame must fit in it whole, header included.
inline constexpr std::size_t FRAME_BUFFER_SIZE = 65535;
inline constexpr std::size_t FRAME_HEADER_SIZE = 2;
// The largest datagram the forwarder carries, in either direction.
inline constexpr std::size_t MAX_DATAGRAM_SIZE = FRAME_BUFFER_SIZE - FRAME_HEADER_SIZE;

// The buffers of one forwarding, taken before it starts so that a shortage of memory shows when
// the forwarder is created, not once it runs: the TCP-to-UDP direction's frame buffer, which
// also takes the peeked first datagram, and the UDP-to-TCP direction's receive batch, whose
// slots keep FRAME_HEADER_SIZE bytes free in front of each datagram.
struct ForwardBuffers {
  static std::expected<ForwardBuffers, std::error_code> allocate();

  std::span<std::uint8_t> frame_buffer() const { return {frames.get(), FRAME_BUFFER_SIZE}; }

  std::unique_ptr<std::uint8_t[]> frames;
  net::ReceiveBatch datagrams;
};

// Writes the frame header for a datagram of `length` bytes into the first two bytes of `frame`,
// where the datagram already sits behind them, and returns the frame (header and datagram).
// `frame` must hold at least FRAME_HEADER_SIZE + length bytes.
std::span<const std::uint8_t> encode_frame_in_place(std::span<std::uint8_t> frame,
                                                    std::uint16_t length);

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

// Writes every frame of `frames` to `stream`, in order, gathering as many per write as the
// stream takes and continuing partial writes. The stream is non-blocking (production's is the
// TCP socket of the UDP-to-TCP direction): a write is tried at once and waits for room only when
// the stream's buffer is full; `waited` is set when it had to. A write that accepts no bytes
// fails with WriteZero. The frames' buffers are advanced past what was written.
template <typename NonBlockingStream>
asio::awaitable<std::error_code> write_frames(NonBlockingStream& stream,
                                              std::span<asio::const_buffer> frames, bool& waited) {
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
    // Drop the frames written whole, then step into the one written in part.
    while (written > 0 && written >= frames.front().size()) {
      written -= frames.front().size();
      frames = frames.subspan(1);
    }
    if (written > 0) frames.front() += written;
  }
  co_return std::error_code{};
}

// Carries datagrams both ways until either direction ends, then cancels the other where it
// stands. Both directions run inside the calling task, each in its half of `buffers`. Each
// direction logs its own failure, an exception included, and ends without throwing, so that
// either end always ends the other.
asio::awaitable<void> forward_both_directions(asio::ip::udp::socket udp, asio::ip::tcp::socket tcp,
                                              std::optional<std::chrono::nanoseconds> read_timeout,
                                              ForwardBuffers& buffers);

// Server to client: every complete frame read from the stream goes to the client as one
// datagram. Ends at the end of the stream or on the first failure.
asio::awaitable<void> forward_tcp_to_udp(TcpReadHalf tcp,
                                         std::shared_ptr<asio::ip::udp::socket> udp,
                                         std::optional<std::chrono::nanoseconds> read_timeout,
                                         std::span<std::uint8_t> buffer);

// Client to server: every datagram from the client goes to the stream as one frame. Ends only
// on a failure or when cancelled.
asio::awaitable<void> forward_udp_to_tcp(std::shared_ptr<asio::ip::udp::socket> udp,
                                         TcpWriteHalf tcp, net::ReceiveBatch& received);

}  // namespace quillon::forwarder
