// SPDX-License-Identifier: MIT
#include "common/frame_pump.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <netinet/udp.h>
#include <sys/epoll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "common/net.hpp"

namespace quillon::bench {
namespace {

constexpr std::size_t HEADER = 2;
// The stream side's buffer: one frame of the largest size fits whole.
constexpr std::size_t STREAM_BUFFER = 65535;

}  // namespace

// Frames of one receive when its messages are coalesced runs.
constexpr std::size_t MAX_FRAMES = BATCH * MAX_SEGMENTS;

struct PumpState {
  int udp = -1;
  int tcp = -1;
  int epoll = -1;
  bool offload = false;

  // UDP to TCP: datagrams received behind a 2-byte headroom, then written as frames. With
  // offload a message may be a coalesced run, whose datagrams get their headers from `headers`.
  DatagramBatch inbound{BATCH, MAX_DATAGRAM, HEADER};
  std::vector<iovec> frames = std::vector<iovec>(2 * MAX_FRAMES);
  std::vector<std::array<std::uint8_t, HEADER>> headers =
      std::vector<std::array<std::uint8_t, HEADER>>(MAX_FRAMES);
  std::size_t frame_count = 0;  // iovecs
  std::size_t frame_next = 0;   // first iovec not yet fully written
  bool writing = false;         // a gathered write is waiting for room on the stream

  // TCP to UDP: the stream's bytes, and the complete frames of one read as a sendmmsg batch;
  // with offload, runs of equal-size datagrams as one segmented message each.
  std::vector<std::uint8_t> stream = std::vector<std::uint8_t>(STREAM_BUFFER);
  std::size_t held = 0;
  std::vector<iovec> out_iov = std::vector<iovec>(MAX_FRAMES);
  std::array<mmsghdr, BATCH> out{};
  std::array<SegmentControl, BATCH> out_control{};

  PumpResult fail(const char* what) {
    return {PumpEnd::Failed, std::string(what) + ": " + error_text(last_error())};
  }

  void watch(bool wait_for_room) {
    epoll_event udp_event{};
    udp_event.events = wait_for_room ? 0u : static_cast<std::uint32_t>(EPOLLIN);
    udp_event.data.fd = udp;
    ::epoll_ctl(epoll, EPOLL_CTL_MOD, udp, &udp_event);
    epoll_event tcp_event{};
    tcp_event.events = EPOLLIN | (wait_for_room ? static_cast<std::uint32_t>(EPOLLOUT) : 0u);
    tcp_event.data.fd = tcp;
    ::epoll_ctl(epoll, EPOLL_CTL_MOD, tcp, &tcp_event);
  }

  // Writes the pending frames; false on a failed write.
  bool write_frames() {
    while (frame_next < frame_count) {
      const auto count = static_cast<int>(std::min<std::size_t>(frame_count - frame_next, IOV_MAX));
      const ssize_t written = ::writev(tcp, &frames[frame_next], count);
      if (written < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
          if (!writing) watch(true);
          writing = true;
          return true;
        }
        return false;
      }
      auto left = static_cast<std::size_t>(written);
      while (left > 0 && frame_next < frame_count) {
        iovec& frame = frames[frame_next];
        const std::size_t step = std::min(left, frame.iov_len);
        frame.iov_base = static_cast<std::uint8_t*>(frame.iov_base) + step;
        frame.iov_len -= step;
        left -= step;
        if (frame.iov_len == 0) ++frame_next;
      }
    }
    if (writing) watch(false);
    writing = false;
    return true;
  }

  std::optional<PumpResult> udp_to_tcp() {
    inbound.reset_for_receive();
    const int n = ::recvmmsg(udp, inbound.messages(), BATCH, MSG_DONTWAIT, nullptr);
    if (n < 0) {
      // A refusal reported for an earlier datagram to a client that has gone: not ours to end.
      if (errno == EAGAIN || errno == EINTR || errno == ECONNREFUSED) return std::nullopt;
      return fail("receiving from UDP");
    }
    frame_count = 0;
    for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
      const std::size_t length = inbound.length(i);
      const std::size_t segment = offload ? coalesced_segment(inbound.message(i).msg_hdr) : 0;
      if (segment == 0 || length <= segment) {
        std::uint8_t* frame = inbound.slot_start(i);
        frame[0] = static_cast<std::uint8_t>(length >> 8);
        frame[1] = static_cast<std::uint8_t>(length);
        frames[frame_count++] = {frame, HEADER + length};
        continue;
      }
      for (std::size_t at = 0; at < length; at += segment) {
        const std::size_t size = std::min(segment, length - at);
        auto& header = headers[frame_count / 2];
        header = {static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)};
        frames[frame_count++] = {header.data(), HEADER};
        frames[frame_count++] = {inbound.payload(i) + at, size};
      }
    }
    frame_next = 0;
    if (!write_frames()) return fail("writing to TCP");
    return std::nullopt;
  }

  std::optional<PumpResult> tcp_to_udp() {
    if (held == stream.size()) {
      // A frame larger than the buffer can never complete.
      return PumpResult{PumpEnd::StreamClosed, {}};
    }
    const ssize_t got = ::read(tcp, stream.data() + held, stream.size() - held);
    if (got == 0) return PumpResult{PumpEnd::StreamClosed, {}};
    if (got < 0) {
      if (errno == EAGAIN || errno == EINTR) return std::nullopt;
      return fail("reading from TCP");
    }
    held += static_cast<std::size_t>(got);
    std::size_t cursor = 0;
    std::size_t batch = 0;
    std::size_t used = 0;   // iovecs of out_iov taken by the batch
    std::size_t bytes = 0;  // of the batch's last message
    while (held - cursor >= HEADER) {
      const std::size_t length = (std::size_t{stream[cursor]} << 8) | stream[cursor + 1];
      if (held - cursor - HEADER < length) break;
      // With offload a datagram joins the last message while it makes a run: the same size as
      // the first (or shorter, ending it), at most MAX_SEGMENTS and MAX_RUN_BYTES.
      if (batch > 0 && offload) {
        msghdr& last = out[batch - 1].msg_hdr;
        const std::size_t segment = last.msg_iov[0].iov_len;
        const bool ended =
            last.msg_iovlen > 1 && last.msg_iov[last.msg_iovlen - 1].iov_len < segment;
        if (!ended && length > 0 && length <= segment && last.msg_iovlen < MAX_SEGMENTS &&
            bytes + length <= MAX_RUN_BYTES && used < out_iov.size()) {
          out_iov[used++] = {stream.data() + cursor + HEADER, length};
          ++last.msg_iovlen;
          bytes += length;
          if (last.msg_iovlen == 2) segment_message(last, out_control[batch - 1], segment);
          cursor += HEADER + length;
          continue;
        }
      }
      if (batch == BATCH || used == out_iov.size()) {
        send_all(udp, out.data(), batch);
        batch = 0;
        used = 0;
      }
      out_iov[used] = {stream.data() + cursor + HEADER, length};
      out[batch] = {};
      out[batch].msg_hdr.msg_iov = &out_iov[used];
      out[batch].msg_hdr.msg_iovlen = 1;
      ++used;
      ++batch;
      bytes = length;
      cursor += HEADER + length;
    }
    if (batch > 0) send_all(udp, out.data(), batch);
    if (cursor > 0 && cursor < held)
      std::memmove(stream.data(), stream.data() + cursor, held - cursor);
    held -= cursor;
    return std::nullopt;
  }
};

void set_no_delay(int tcp_fd) {
  const int one = 1;
  ::setsockopt(tcp_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

FramePump::FramePump(bool offload) : state_(std::make_unique<PumpState>()) {
  state_->offload = offload;
}
FramePump::~FramePump() = default;

PumpResult FramePump::run(int udp_fd, int tcp_fd, std::int64_t deadline_ns) {
  Fd epoll(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll) return {PumpEnd::Failed, "epoll_create1: " + error_text(last_error())};
  PumpState* pump = state_.get();
  pump->udp = udp_fd;
  pump->tcp = tcp_fd;
  pump->epoll = epoll.get();
  pump->held = 0;
  pump->writing = false;
  if (pump->offload) enable_coalescing(udp_fd);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = udp_fd;
  ::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, udp_fd, &event);
  event.data.fd = tcp_fd;
  ::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, tcp_fd, &event);

  std::array<epoll_event, 2> ready{};
  while (now_ns() < deadline_ns) {
    const int n = ::epoll_wait(epoll.get(), ready.data(), ready.size(), 200);
    if (n < 0 && errno != EINTR)
      return {PumpEnd::Failed, "epoll_wait: " + error_text(last_error())};
    for (int i = 0; i < n; ++i) {
      const auto& e = ready[static_cast<std::size_t>(i)];
      std::optional<PumpResult> result;
      if (e.data.fd == tcp_fd) {
        if ((e.events & EPOLLOUT) != 0 && pump->writing && !pump->write_frames()) {
          return pump->fail("writing to TCP");
        }
        if ((e.events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) result = pump->tcp_to_udp();
      } else if (!pump->writing) {
        result = pump->udp_to_tcp();
      }
      if (result) return *result;
    }
  }
  return {PumpEnd::Deadline, {}};
}

}  // namespace quillon::bench
