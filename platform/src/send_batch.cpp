// SPDX-License-Identifier: MIT
#include "platform/send_batch.hpp"

#include <netinet/udp.h>

#include <algorithm>
#include <asio/this_coro.hpp>
#include <cerrno>
#include <cstring>

#include "platform/address.hpp"
#include "platform/asio_compat.hpp"
#include "platform/cancellation.hpp"
#include "platform/log.hpp"
#include "platform/os_error.hpp"

namespace quillon::net {
namespace {

constexpr std::string_view TARGET = "platform::send_batch";

}  // namespace

void SendBatch::clear(const asio::ip::udp::endpoint& destination) {
  size_ = 0;
  destination_ = destination;
  connected_ = false;
  const auto address = destination.address();
  const bool ipv6_path = address.is_v6() && !address.to_v6().is_v4_mapped();
  limits_.max_bytes = ipv6_path ? MAX_IPV6_PAYLOAD : MAX_IPV4_PAYLOAD;
}

void SendBatch::clear() {
  size_ = 0;
  connected_ = true;
  // The peer's family is not known here: the smaller bound holds for both.
  limits_.max_bytes = MAX_IPV4_PAYLOAD;
}

void SendBatch::add(std::span<const std::uint8_t> datagram) {
  // The system reads the bytes only: the cast is for iovec's field type.
  iovecs_[size_] = {const_cast<std::uint8_t*>(datagram.data()), datagram.size()};
  sent_lengths_[size_] = 0;
  ++size_;
}

std::span<const std::uint8_t> SendBatch::datagram(std::size_t i) const {
  return {static_cast<const std::uint8_t*>(iovecs_[i].iov_base), iovecs_[i].iov_len};
}

std::size_t SendBatch::plan(std::size_t from, std::size_t singles_until, std::size_t until) {
  std::size_t m = 0;
  std::size_t i = from;
  while (i < until && m < MESSAGES_PER_SEND) {
    std::size_t count = 1;
    if (segmentation_ && i >= singles_until) {
      count = run_length(std::span(iovecs_).subspan(i, until - i), limits_);
    }
    runs_[m] = {i, count};
    auto& message = messages_[m];
    message = {};
    message.msg_hdr.msg_iov = &iovecs_[i];
    message.msg_hdr.msg_iovlen = count;
    if (!connected_) {
      message.msg_hdr.msg_name = destination_.data();
      message.msg_hdr.msg_namelen = static_cast<socklen_t>(destination_.size());
    }
    if (count > 1) {
      // The segment size: the run's first datagram; the system cuts the rest at that size.
      auto& control = controls_[m];
      message.msg_hdr.msg_control = control.bytes;
      message.msg_hdr.msg_controllen = sizeof control.bytes;
      cmsghdr* header = CMSG_FIRSTHDR(&message.msg_hdr);
      header->cmsg_level = SOL_UDP;
      header->cmsg_type = UDP_SEGMENT;
      header->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      const auto segment = static_cast<std::uint16_t>(iovecs_[i].iov_len);
      std::memcpy(CMSG_DATA(header), &segment, sizeof segment);
    }
    i += count;
    ++m;
  }
  return m;
}

std::expected<std::size_t, std::error_code> SendBatch::send(int fd, std::size_t from,
                                                            std::size_t count) {
  for (;;) {
    const std::size_t messages = plan(from, 0, std::min(size_, from + count));
    const auto sent = send_messages(fd, 0, messages);
    if (sent) {
      std::size_t datagrams = 0;
      for (std::size_t m = 0; m < *sent; ++m) datagrams += runs_[m].count;
      return datagrams;
    }
    if (sent.error() == std::errc::operation_would_block ||
        !segmentation_refused(fd, runs_[0], sent.error())) {
      return std::unexpected(sent.error());
    }
  }
}

std::expected<std::size_t, std::error_code> SendBatch::send_messages(int fd, std::size_t first,
                                                                     std::size_t count) {
  int n = 0;
  for (;;) {
    n = send_(fd, messages_.data() + first, static_cast<unsigned>(count), MSG_DONTWAIT);
    if (n > 0) break;
    if (n < 0 && errno == EINTR) continue;
    return std::unexpected(n == 0 ? std::make_error_code(std::errc::operation_would_block)
                                  : os::last_error());
  }
  for (std::size_t m = first; m < first + static_cast<std::size_t>(n); ++m) {
    std::size_t reported = messages_[m].msg_len;
    for (std::size_t i = runs_[m].first; i < runs_[m].first + runs_[m].count; ++i) {
      const std::size_t share = std::min(reported, iovecs_[i].iov_len);
      sent_lengths_[i] = static_cast<std::uint32_t>(share);
      reported -= share;
    }
  }
  return static_cast<std::size_t>(n);
}

namespace {

// The address `fd` is bound to, for the log lines.
asio::ip::udp::endpoint bound_address(int fd) {
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  asio::ip::udp::endpoint local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) == 0 &&
      length <= local.capacity()) {
    std::memcpy(local.data(), &bound, length);
    local.resize(length);
  }
  return local;
}

}  // namespace

bool SendBatch::segmentation_refused(int fd, const Run& run, const std::error_code& error) {
  if (run.count < 2) return false;
  // The path's MTU is smaller than the segments: Linux reports EMSGSIZE, before 5.x EINVAL.
  if (error == std::errc::message_size || error == std::errc::invalid_argument) {
    const std::size_t segment = iovecs_[run.first].iov_len;
    limits_.max_segment_size = std::min(limits_.max_segment_size, segment - 1);
    if (!told_smaller_) {
      told_smaller_ = true;
      LOG_INFO(TARGET,
               "UDP segmentation offload refused {}-byte segments on the socket bound to {}: {}; "
               "sending datagrams of that size and larger unsegmented from now on",
               segment, format_endpoint(bound_address(fd)), os::error_text(error));
    }
    return true;
  }
  // EIO: the route's device cannot checksum the segments (no checksum offload), or the path
  // transforms them (IPsec); EOPNOTSUPP: no support at all.
  if (error == std::errc::io_error || error == std::errc::operation_not_supported) {
    segmentation_ = false;
    if (!told_off_) {
      told_off_ = true;
      LOG_INFO(TARGET,
               "UDP segmentation offload failed on the socket bound to {}: {}; sending its "
               "datagrams unsegmented from now on",
               format_endpoint(bound_address(fd)), os::error_text(error));
    }
    return true;
  }
  return false;
}

asio::awaitable<SentBatch> send_batch(asio::ip::udp::socket& socket, SendBatch& batch,
                                      SendFailure on_failure) {
  SentBatch result;
  const int fd = socket.native_handle();
  // Messages planned from datagram `result.done` on, and the next of them to send.
  std::size_t planned = 0;
  std::size_t next = 0;
  std::size_t singles_until = 0;
  // sendmmsg stops at the first message that fails and, having sent some, drops that error;
  // an error that the socket held for an earlier datagram (a refusal) is then lost with it. So
  // after a short count the next message goes alone, to learn its own outcome.
  bool alone = false;
  while (result.done < batch.size()) {
    if (next == planned) {
      planned = batch.plan(result.done, singles_until, batch.size());
      next = 0;
    }
    const std::size_t left = planned - next;
    const auto sent = batch.send_messages(fd, next, alone ? 1 : left);
    if (sent) {
      alone = !alone && *sent < left;
      for (std::size_t m = next; m < next + *sent; ++m) result.done += batch.runs_[m].count;
      next += *sent;
      continue;
    }
    if (sent.error() == std::errc::operation_would_block) {
      result.waited = true;
      auto [error] = co_await socket.async_wait(asio::socket_base::wait_write, use_nothrow);
      if (!error && cancelled(co_await asio::this_coro::cancellation_state)) {
        error = asio::error::operation_aborted;
      }
      if (error) {
        result.error = error;
        co_return result;
      }
      continue;
    }
    const SendBatch::Run run = batch.runs_[next];
    alone = false;
    if (batch.segmentation_refused(fd, run, sent.error())) {
      planned = next = 0;  // planned again from the refused run on, unsegmented
      continue;
    }
    if (on_failure == SendFailure::Stop) {
      result.error = sent.error();
      co_return result;
    }
    if (run.count > 1) {
      singles_until = run.first + run.count;
      planned = next = 0;
      continue;
    }
    ++result.done;
    ++next;
    ++result.dropped;
    result.drop_error = sent.error();
  }
  co_return result;
}

}  // namespace quillon::net
