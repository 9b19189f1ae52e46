// SPDX-License-Identifier: MIT
#include "forwarder/forward_traffic.hpp"

#include <algorithm>
#include <array>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <tuple>
#include <variant>

#include "platform/cancellation.hpp"
#include "platform/log.hpp"
#include "platform/os_error.hpp"
#include "platform/send_batch.hpp"

namespace quillon::forwarder {
namespace {

constexpr std::string_view TARGET = "forwarder::forward_traffic";

using asio::ip::tcp;
using asio::ip::udp;
using framing::FRAME_BUFFER_SIZE;
using framing::FRAMES_PER_WRITE;
using Timeout = std::optional<std::chrono::nanoseconds>;

// A broken invariant of the datagram sockets: no input can cause it.
[[noreturn]] void fatal_internal_error(const char* message) {
  std::fprintf(stderr, "fatal internal error: %s\n", message);
  std::abort();
}

void log_failure(const Context& error) {
  LOG_ERROR(TARGET, "Error: {}", chained_error_text(error));
}

// One read of the stream bounded by `timeout`, counted from the start of this read.
asio::awaitable<std::tuple<std::error_code, std::size_t>> read_with_deadline(
    tcp::socket& socket, std::span<std::uint8_t> room, asio::steady_timer& timer,
    std::chrono::nanoseconds timeout) {
  using namespace net::awaitable_operators;
  timer.expires_after(timeout);
  auto result =
      co_await (socket.async_read_some(asio::buffer(room.data(), room.size()), net::use_nothrow) ||
                timer.async_wait(net::use_nothrow));
  if (result.index() == 1) {
    co_return std::tuple{make_error_code(ForwardErrc::DeadlineElapsed), std::size_t{0}};
  }
  co_return std::get<0>(result);
}

asio::awaitable<void> tcp_to_udp_loop(TcpReadHalf& tcp, udp::socket& udp, Timeout read_timeout,
                                      std::span<std::uint8_t> buffer, bool segmentation,
                                      stats::TrafficCounters& counters) {
  framing::FrameReassembler frames(buffer);
  net::SendBatch to_client(segmentation);
  // The timer exists only when reads are bounded; unbounded reads await the socket alone.
  std::optional<asio::steady_timer> deadline;
  if (read_timeout) deadline.emplace(co_await asio::this_coro::executor);

  for (;;) {
    // With a full buffer and no complete frame the room is empty: the read returns 0 bytes
    // and the direction ends as at the end of the stream.
    const auto room = frames.free_space();
    std::error_code error;
    std::size_t count = 0;
    if (deadline) {
      std::tie(error, count) =
          co_await read_with_deadline(tcp.socket(), room, *deadline, *read_timeout);
    } else {
      std::tie(error, count) = co_await tcp.socket().async_read_some(
          asio::buffer(room.data(), room.size()), net::use_nothrow);
    }
    if (error == asio::error::eof || (!error && count == 0)) {
      // A partial frame still held is dropped.
      LOG_DEBUG(TARGET, "TCP socket closed");
      co_return;
    }
    if (error) {
      if (net::cancelled(co_await asio::this_coro::cancellation_state)) co_return;
      if (error == ForwardErrc::DeadlineElapsed) {
        log_failure({"Timeout while reading from TCP", error});
      } else {
        log_failure({"Failed reading from TCP", error});
      }
      co_return;
    }

    // The complete frames of this read go to the client straight from the buffer, as many per
    // sendmmsg as a batch holds; runs of equal size as one segmented message each.
    frames.commit(count);
    stats::TrafficSnapshot tally;
    for (;;) {
      to_client.clear();
      while (!to_client.full()) {
        const auto datagram = frames.next_frame();
        if (!datagram) break;
        to_client.add(*datagram);
      }
      if (to_client.size() == 0) break;
      const auto sent = co_await net::send_batch(udp, to_client, net::SendFailure::Stop);
      std::uint64_t bytes = 0;
      for (std::size_t i = 0; i < sent.done; ++i) {
        const std::size_t length = to_client.datagram(i).size();
        if (to_client.sent_length(i) != length) {
          fatal_internal_error("Did not send entire UDP datagram");
        }
        bytes += length;
        LOG_TRACE(TARGET, "Forwarded {} bytes TCP->UDP", length);
      }
      tally.delivered(stats::Way::ToClient, sent.done, bytes);
      if (sent.error) {
        if (!net::cancelled(co_await asio::this_coro::cancellation_state)) {
          // The direction ends here: the datagram that failed, the rest of its batch and the
          // complete frames behind them are lost with it.
          std::size_t lost = to_client.size() - sent.done;
          while (frames.next_frame()) ++lost;
          tally.dropped(stats::Drop::SendFailure, lost);
          log_failure({"Failed writing to UDP", sent.error});
        }
        counters.add(tally);
        co_return;
      }
    }
    counters.add(tally);
    frames.finish();
  }
}

asio::awaitable<void> udp_to_tcp_loop(udp::socket& udp, TcpWriteHalf& tcp,
                                      net::ReceiveBatch& received,
                                      stats::TrafficCounters& counters) {
  // Every frame is its header, from a small array of headers, and its datagram, where it was
  // received: the datagrams of a coalesced message lie back to back, with no room in front of
  // them. The frames of one batch leave in as few gathered writes as the stream takes.
  std::array<framing::FrameHeader, FRAMES_PER_WRITE> headers;
  std::array<asio::const_buffer, 2 * FRAMES_PER_WRITE> frames;
  framing::GatheringStream stream(tcp.socket());
  net::Pace pace = net::Pace::Go;

  for (;;) {
    const auto count = co_await net::receive_batch(udp, received, pace);
    if (!count) {
      if (net::cancelled(co_await asio::this_coro::cancellation_state)) co_return;
      log_failure({"Failed reading from UDP", count.error()});
      co_return;
    }
    bool waited = false;
    stats::TrafficSnapshot tally;
    for (std::size_t first = 0; first < *count; first += FRAMES_PER_WRITE) {
      const std::size_t n = std::min(FRAMES_PER_WRITE, *count - first);
      std::uint64_t bytes = 0;
      for (std::size_t i = 0; i < n; ++i) {
        const auto datagram = received.datagram(first + i);
        if (datagram.size() > 0xFFFF)
          fatal_internal_error("UDP datagram can't be larger than 2^16");
        headers[i] = framing::encode_frame_header(static_cast<std::uint16_t>(datagram.size()));
        frames[2 * i] = asio::buffer(headers[i]);
        frames[2 * i + 1] = asio::buffer(datagram.data(), datagram.size());
        bytes += datagram.size();
      }
      auto unwritten = std::span(frames).first(2 * n);
      if (const auto write_error = co_await write_frames(stream, unwritten, waited)) {
        if (!net::cancelled(co_await asio::this_coro::cancellation_state)) {
          // The frames that the stream took whole went; the direction ends here, and with it
          // the rest of the batch.
          const std::size_t whole = (2 * n - unwritten.size()) / 2;
          bytes = 0;
          for (std::size_t i = 0; i < whole; ++i) bytes += received.datagram(first + i).size();
          tally.delivered(stats::Way::ToServer, whole, bytes);
          tally.dropped(stats::Drop::SendFailure, *count - first - whole);
          log_failure({"Failed writing to TCP", write_error});
        }
        counters.add(tally);
        co_return;
      }
      tally.delivered(stats::Way::ToServer, n, bytes);
      if (log::enabled(log::Level::Trace)) {
        for (std::size_t i = first; i < first + n; ++i) {
          LOG_TRACE(TARGET, "Forwarded {} bytes UDP->TCP", received.datagram(i).size());
        }
      }
    }
    counters.add(tally);
    pace = net::next_pace(received.full(), waited);
  }
}

// A direction that threw fails like any other: "Error: " + `context`, and the exception as the
// cause.
void log_exception(std::string_view context, const std::exception_ptr& failure) {
  LOG_ERROR(TARGET, "Error: {}{}{}", context, CAUSED_BY, os::exception_text(failure));
}

}  // namespace

std::expected<ForwardBuffers, std::error_code> ForwardBuffers::allocate() {
  std::unique_ptr<std::uint8_t[]> frames(new (std::nothrow) std::uint8_t[FRAME_BUFFER_SIZE]());
  if (!frames) return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
  auto datagrams = net::ReceiveBatch::create(FRAME_BUFFER_SIZE);
  if (!datagrams) return std::unexpected(datagrams.error());
  return ForwardBuffers{std::move(frames), std::move(*datagrams)};
}

TcpWriteHalf& TcpWriteHalf::operator=(TcpWriteHalf&& other) noexcept {
  if (this != &other) {
    release();
    socket_ = std::move(other.socket_);
  }
  return *this;
}

void TcpWriteHalf::release() {
  if (!socket_) return;
  // Synchronous: no awaiting here, so it also runs while the owning task is being cancelled.
  std::error_code ignored;
  socket_->shutdown(tcp::socket::shutdown_send, ignored);
  socket_.reset();
}

std::pair<TcpReadHalf, TcpWriteHalf> split(tcp::socket stream) {
  auto shared = std::make_shared<tcp::socket>(std::move(stream));
  return {TcpReadHalf(shared), TcpWriteHalf(shared)};
}

asio::awaitable<void> forward_both_directions(udp::socket udp, tcp::socket tcp,
                                              Timeout read_timeout, ForwardBuffers& buffers,
                                              stats::TrafficCounters& counters,
                                              net::Offload offload) {
  using namespace net::awaitable_operators;
  buffers.datagrams.set_coalescing(offload.coalescing);
  auto shared_udp = std::make_shared<udp::socket>(std::move(udp));
  // The UDP-to-TCP direction tries each write at once and waits only when the stream is full.
  std::error_code ignored;
  tcp.non_blocking(true, ignored);
  auto [read_half, write_half] = split(std::move(tcp));
  // The server-to-client direction is the first operand, so it is started and, when both are
  // ready, advanced first. `||` waits for the first direction that ends without throwing, and
  // neither throws: each turns an exception into its logged failure. So the first one to end,
  // however it ends, cancels the other.
  auto tcp_to_udp = forward_tcp_to_udp(std::move(read_half), shared_udp, read_timeout,
                                       buffers.frame_buffer(), counters, offload.segmentation);
  auto udp_to_tcp =
      forward_udp_to_tcp(std::move(shared_udp), std::move(write_half), buffers.datagrams, counters);
  co_await (std::move(tcp_to_udp) || std::move(udp_to_tcp));
}

asio::awaitable<void> forward_tcp_to_udp(TcpReadHalf tcp, std::shared_ptr<udp::socket> udp,
                                         Timeout read_timeout, std::span<std::uint8_t> buffer,
                                         stats::TrafficCounters& counters, bool segmentation) {
  std::exception_ptr failure;
  try {
    co_await tcp_to_udp_loop(tcp, *udp, read_timeout, buffer, segmentation, counters);
  } catch (...) {
    failure = std::current_exception();
  }
  // The operation_aborted of a cancelled direction is its end, no failure.
  if (failure && !net::aborted(failure) &&
      !net::cancelled(co_await asio::this_coro::cancellation_state)) {
    log_exception("Failed forwarding TCP->UDP", failure);
  }
}

asio::awaitable<void> forward_udp_to_tcp(std::shared_ptr<udp::socket> udp, TcpWriteHalf tcp,
                                         net::ReceiveBatch& received,
                                         stats::TrafficCounters& counters) {
  std::exception_ptr failure;
  try {
    co_await udp_to_tcp_loop(*udp, tcp, received, counters);
  } catch (...) {
    failure = std::current_exception();
  }
  // The operation_aborted of a cancelled direction is its end, no failure.
  if (failure && !net::aborted(failure) &&
      !net::cancelled(co_await asio::this_coro::cancellation_state)) {
    log_exception("Failed forwarding UDP->TCP", failure);
  }
}

}  // namespace quillon::forwarder
