// SPDX-License-Identifier: MIT
#include "worker.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <cerrno>

#include "platform/asio_compat.hpp"
#include "platform/log.hpp"
#include "platform/os_error.hpp"
#include "platform/redaction.hpp"

namespace quillon::server {

bool RateLimitedWarning::occurred(std::uint64_t& count) {
  pending_.fetch_add(1, std::memory_order_relaxed);
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
  std::int64_t next = next_ns_.load(std::memory_order_relaxed);
  if (now < next) return false;
  const std::int64_t following =
      now + std::chrono::duration_cast<std::chrono::nanoseconds>(interval_).count();
  if (!next_ns_.compare_exchange_strong(next, following, std::memory_order_relaxed)) return false;
  count = pending_.exchange(0, std::memory_order_relaxed);
  return true;
}

asio::ip::udp::endpoint as_shown(const asio::ip::udp::endpoint& client) {
  const auto address = client.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return {asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()), client.port()};
  }
  return client;
}

void log_session_opened(const asio::ip::udp::endpoint& client, std::string_view transport) {
  LOG_INFO(LOG_TARGET, "Session opened for {}/{}", log::Redacted{as_shown(client)}, transport);
}

void log_session_closed(const asio::ip::udp::endpoint& client, std::string_view transport,
                        std::string_view reason, const SessionFigures& figures) {
  LOG_INFO(LOG_TARGET,
           "Session closed for {}/{} ({}): {} datagrams, {} bytes from the client; {} datagrams, "
           "{} bytes to the client",
           log::Redacted{as_shown(client)}, transport, reason, figures.from_client_datagrams,
           figures.from_client_bytes, figures.to_client_datagrams, figures.to_client_bytes);
}

void refuse_for_cap(Shared& shared) {
  std::uint64_t refused = 0;
  if (shared.cap_warning.occurred(refused)) {
    LOG_WARN(LOG_TARGET,
             "Session limit of {} reached: refusing new clients ({} refused since the last "
             "warning)",
             shared.budget.cap(), refused);
  }
}

void warn_session_socket(Shared& shared, const std::error_code& error) {
  std::uint64_t failed = 0;
  if (shared.socket_warning.occurred(failed)) {
    LOG_WARN(LOG_TARGET,
             "Cannot open a session socket: {} ({} new clients refused since the last warning)",
             os::error_text(error), failed);
  }
}

SentNow send_without_waiting(int fd, net::SendBatch& batch,
                             std::span<const std::uint32_t> counted) {
  SentNow out;
  while (out.rest < batch.size()) {
    const auto sent = batch.send(fd, out.rest, batch.size() - out.rest);
    if (sent) {
      for (std::size_t i = out.rest; i < out.rest + *sent; ++i) {
        out.bytes += counted.empty() ? batch.sent_length(i) : counted[i];
      }
      out.datagrams += *sent;
      out.rest += *sent;
    } else if (sent.error() == std::errc::operation_would_block) {
      break;
    } else {
      // sendmmsg reports the failure of the first message it could not send, a datagram or a
      // run that went not at all: its first datagram is lost, the rest go again.
      ++out.refused;
      ++out.rest;
    }
  }
  return out;
}

net::Offload session_offload(const asio::ip::udp::endpoint& forward, net::Offload wanted) {
  const int fd =
      ::socket(forward.address().is_v6() ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  const net::Offload offload = net::enable_offload(fd, wanted);
  ::close(fd);
  return offload;
}

std::error_code open_session_socket(asio::ip::udp::socket& socket,
                                    const asio::ip::udp::endpoint& forward, net::Offload offload) {
  std::error_code error;
  socket.open(forward.protocol(), error);
  if (!error) socket.bind(asio::ip::udp::endpoint(forward.protocol(), 0), error);
  if (!error) socket.connect(forward, error);
  if (!error) {
    net::enable_offload(socket.native_handle(), offload);
    net::enlarge_receive_buffer(socket.native_handle());
  }
  return error;
}

std::error_code set_reuse_port(int fd) {
  const int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) return os::last_error();
  return {};
}

Worker::Worker(std::size_t index, Shared& shared)
    : index_(index),
      shared_(shared),
      session_offload_(session_offload(shared.config.forward, shared.config.offload)),
      tick_timer_(io_) {}

void Worker::run() {
  start_tasks();
  asio::co_spawn(io_, tick(), asio::detached);
  io_.run();
}

void Worker::request_stop() {
  asio::post(io_, [this] {
    if (stopping_) return;
    stopping_ = true;
    tick_timer_.cancel();
    shut_down();
  });
}

asio::awaitable<void> Worker::tick() {
  // Idle sessions are found by a coarse sweep, not by a timer per session or per datagram: a
  // session lives at most one period past its idle timeout.
  const auto period = std::clamp<Clock::duration>(
      shared_.config.idle_timeout / 4, std::chrono::milliseconds(10), std::chrono::seconds(1));
  while (!stopping_) {
    tick_timer_.expires_after(period);
    const auto [error] = co_await tick_timer_.async_wait(net::use_nothrow);
    if (stopping_ || error) co_return;
    expire(Clock::now());
    release_memory();
  }
}

}  // namespace quillon::server
