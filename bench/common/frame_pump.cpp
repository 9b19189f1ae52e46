#include "common/frame_pump.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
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

struct PumpState {
  int udp = -1;
  int tcp = -1;
  int epoll = -1;

  // UDP to TCP: datagrams received behind a 2-byte headroom, then written as frames.
  DatagramBatch inbound{BATCH, MAX_DATAGRAM, HEADER};
  std::array<iovec, BATCH> frames{};
  std::size_t frame_count = 0;
  std::size_t frame_next = 0;  // first frame not yet fully written
  bool writing = false;        // a gathered write is waiting for room on the stream

  // TCP to UDP: the stream's bytes, and the complete frames of one read as a sendmmsg batch.
  std::vector<std::uint8_t> stream = std::vector<std::uint8_t>(STREAM_BUFFER);
  std::size_t held = 0;
  std::array<iovec, BATCH> out_iov{};
  std::array<mmsghdr, BATCH> out{};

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
      const auto count = static_cast<int>(frame_count - frame_next);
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
    for (int i = 0; i < n; ++i) {
      const std::size_t length = inbound.length(static_cast<std::size_t>(i));
      std::uint8_t* frame = inbound.slot_start(static_cast<std::size_t>(i));
      frame[0] = static_cast<std::uint8_t>(length >> 8);
      frame[1] = static_cast<std::uint8_t>(length);
      frames[static_cast<std::size_t>(i)] = {frame, HEADER + length};
    }
    frame_count = static_cast<std::size_t>(n);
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
    while (held - cursor >= HEADER) {
      const std::size_t length = (std::size_t{stream[cursor]} << 8) | stream[cursor + 1];
      if (held - cursor - HEADER < length) break;
      out_iov[batch] = {stream.data() + cursor + HEADER, length};
      out[batch] = {};
      out[batch].msg_hdr.msg_iov = &out_iov[batch];
      out[batch].msg_hdr.msg_iovlen = 1;
      ++batch;
      cursor += HEADER + length;
      if (batch == BATCH) {
        send_all(udp, out.data(), batch);
        batch = 0;
      }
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

FramePump::FramePump() : state_(std::make_unique<PumpState>()) {}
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
