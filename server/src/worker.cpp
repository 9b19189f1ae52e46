// SPDX-License-Identifier: MIT
#include "worker.hpp"

#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <cerrno>
#include <stdexcept>

#include "platform/address.hpp"
#include "platform/asio_compat.hpp"
#include "platform/log.hpp"
#include "platform/os_error.hpp"
#include "platform/redaction.hpp"

namespace quillon::server {

using stats::Drop;
using stats::Way;

// Runs the part of a server worker that does not depend on the transport: its event loop, session
// sockets, drop accounting and throttled warnings. run() starts the derived class's tasks and the
// periodic sweep, then blocks in the io_context until the work ends or fail() stops it. Datagrams
// for WireGuard go through send_checked, whose result Worker::send_to_wireguard turns into
// counters. Its checking flag is shared with receive_from_wireguard, so a refusal seen on either
// side changes how the next batch is sent. Worker state belongs to the worker's thread, while the
// warnings in Shared serve several threads and use atomics.
bool RateLimitedWarning::occurred(std::uint64_t& count, std::uint64_t occurrences) {
  pending_.fetch_add(occurrences, std::memory_order_relaxed);
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
  std::int64_t next = next_ns_.load(std::memory_order_relaxed);
  // Occurrences added before the deadline stay in pending_ until a later call logs them. With a 10
  // s interval and a line at 100 s, three occurrences at 104 s return false, and one at 111 s logs
  // a count of 4.
  if (now < next) return false;
  const std::int64_t following =
      now + std::chrono::duration_cast<std::chrono::nanoseconds>(interval_).count();
  // Several threads can find the deadline passed at once. The exchange lets one of them move it
  // and log; the others return false, and their occurrences stay in the shared total.
  if (!next_ns_.compare_exchange_strong(next, following, std::memory_order_relaxed)) return false;
  count = pending_.exchange(0, std::memory_order_relaxed);
  return true;
}

asio::ip::udp::endpoint as_shown(const asio::ip::udp::endpoint& client) {
  const auto address = client.address();
  // The mapped test has to come first, because the v4_mapped conversion throws for any other IPv6
  // address.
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
  // Each call stands for one refused client, and `refused` is filled in only when occurred returns
  // true.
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

void warn_unreachable(Shared& shared, std::uint64_t count) {
  std::uint64_t dropped = 0;
  if (shared.unreachable_warning.occurred(dropped, count)) {
    LOG_WARN(LOG_TARGET,
             "WireGuard unreachable at {}: {} ({} datagrams dropped since the last warning)",
             net::format_endpoint(shared.config.forward),
             os::error_text(std::make_error_code(std::errc::connection_refused)), dropped);
  }
}

namespace {

// The error that the socket holds for a datagram it sent, read and cleared.
std::error_code pending_error(int fd) {
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return os::last_error();
  // A value of 0 makes an error_code that tests false, which the caller reads as a datagram that
  // went through.
  return {error, std::system_category()};
}

// send_without_waiting, checking each datagram on a session socket while `path` says so.
SentNow send_checked(int fd, net::SendBatch& batch, std::span<const std::uint32_t> counted,
                     WireGuardPath* path) {
  // `rest` is the cursor into the batch. At each loop test datagrams + refused equals rest, and
  // unreachable is a part of refused, never an addition to it.
  SentNow out;
  while (out.rest < batch.size()) {
    const bool checking = path != nullptr && path->checking;
    // The flag is read again on each pass. In a batch of 5 with checks on, the first datagram goes
    // alone; if no error is pending, the flag clears and the next call offers the other 4
    // together.
    const auto sent = batch.send(fd, out.rest, checking ? 1 : batch.size() - out.rest);
    if (sent) {
      if (checking) {
        if (const auto error = pending_error(fd)) {
          // The datagram left, and its port or path refused it at once.
          ++out.refused;
          if (error == std::errc::connection_refused) ++out.unreachable;
          ++out.rest;
          continue;
        }
        path->checking = false;
      }
      // `counted` is indexed by position in the whole batch, not in this call, so when it is not
      // empty it needs an entry for every datagram of the batch.
      for (std::size_t i = out.rest; i < out.rest + *sent; ++i) {
        out.bytes += counted.empty() ? batch.sent_length(i) : counted[i];
      }
      out.datagrams += *sent;
      out.rest += *sent;
    } else if (sent.error() == std::errc::operation_would_block) {
      break;
    } else {
      // sendmmsg reports the failure of the first message it could not send, a datagram or a
      // run that went not at all: its first datagram is lost, the rest go again. A refusal by
      // WireGuard's port is that of an earlier datagram, which went unseen: the checks start.
      ++out.refused;
      if (sent.error() == std::errc::connection_refused) {
        ++out.unreachable;
        if (path != nullptr) path->checking = true;
      }
      ++out.rest;
    }
  }
  return out;
}

}  // namespace

SentNow send_without_waiting(int fd, net::SendBatch& batch,
                             std::span<const std::uint32_t> counted) {
  return send_checked(fd, batch, counted, nullptr);
}

SentNow send_to_wireguard(int fd, net::SendBatch& batch, WireGuardPath& path) {
  return send_checked(fd, batch, {}, &path);
}

bool reported_for_earlier_send(const std::error_code& error) {
  // An error left out of this list is handled by recover as a failure of the receive itself, which
  // can pause the loop or end the worker. EHOSTDOWN and ENONET have no std::errc name, hence the
  // explicit conditions.
  return error == std::errc::connection_refused || error == std::errc::host_unreachable ||
         error == std::errc::network_unreachable || error == std::errc::protocol_error ||
         error == std::errc::no_protocol_option || error == std::errc::permission_denied ||
         error == std::error_condition(EHOSTDOWN, std::generic_category()) ||
         error == std::error_condition(ENONET, std::generic_category());
}

net::Offload session_offload(const asio::ip::udp::endpoint& forward, net::Offload wanted) {
  const int fd =
      ::socket(forward.address().is_v6() ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Without a probe socket the result is a default Offload, and no error is reported.
  if (fd < 0) return {};
  const net::Offload offload = net::enable_offload(fd, wanted);
  ::close(fd);
  return offload;
}

std::error_code open_session_socket(asio::ip::udp::socket& socket,
                                    const asio::ip::udp::endpoint& forward, net::Offload offload) {
  std::error_code error;
  socket.open(forward.protocol(), error);
  // Each step runs only if the earlier ones succeeded, so the first error is the one returned.
  // Port 0 lets the system choose the port.
  if (!error) socket.bind(asio::ip::udp::endpoint(forward.protocol(), 0), error);
  if (!error) socket.connect(forward, error);
  if (!error) {
    // The results of these two calls are not looked at, so neither can make the opening fail.
    net::enable_offload(socket.native_handle(), offload);
    net::enlarge_receive_buffer(socket.native_handle());
  }
  return error;
}

std::error_code set_reuse_port(int fd) {
  const int one = 1;
  // The option must be set before bind, on every socket that is to share the address.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) return os::last_error();
  return {};
}

Worker::Worker(std::size_t index, Shared& shared)
    : index_(index),
      shared_(shared),
      session_offload_(session_offload(shared.config.forward, shared.config.offload)),
      receive_(shared.config.receive),
      session_failures_(LOG_TARGET, fmt::format("session sockets to WireGuard at {}",
                                                net::format_endpoint(shared.config.forward))),
      tick_timer_(io_) {}

void Worker::run() {
  // A fail() during start_tasks stops io_ before it runs; io_.run() then returns at once and the
  // reason is thrown below.
  start_tasks();
  asio::co_spawn(io_, tick(), asio::detached);
  io_.run();
  if (failure_) throw std::runtime_error(*failure_);
}

void Worker::fail(std::string reason) {
  // The first reason is kept; later failures do not replace it.
  if (failure_) return;
  failure_ = std::move(reason);
  io_.stop();
}

asio::awaitable<bool> Worker::recover(const std::error_code& error,
                                      net::ReceiveFailures& failures) {
  // Tested before failures.failed, so that a receive aborted by closing its socket is not recorded
  // as a failure.
  if (stopping_ || error == asio::error::operation_aborted) co_return false;
  const auto pause = failures.failed(error);
  if (!pause) {
    fail(fmt::format("{}: recv_from failed: {}", failures.label(), os::error_text(error)));
    co_return false;
  }
  asio::steady_timer timer(io_, *pause);
  co_await timer.async_wait(net::use_nothrow);
  // request_stop does not cancel this local timer, so a stop that arrives during the pause is
  // noticed once the pause is over.
  co_return !stopping_;
}

asio::awaitable<std::optional<std::size_t>> Worker::receive_from_wireguard(
    asio::ip::udp::socket& socket, net::ReceiveBatch& batch, net::CoalescingState& coalescing,
    net::Pace pace, WireGuardPath& path, const bool& closed) {
  for (;;) {
    const auto count = co_await receive_(socket, batch, coalescing, pace);
    // The session may have been closed during the wait, so this comes before any use of the
    // result. The reference arguments must stay alive while the coroutine is suspended.
    if (closed) co_return std::nullopt;
    if (count) {
      session_failures_.succeeded();
      co_return *count;
    }
    if (stopping_ || !reported_for_earlier_send(count.error())) {
      if (!co_await recover(count.error(), session_failures_)) co_return std::nullopt;
    } else if (count.error() == std::errc::connection_refused) {
      // The datagram it stands for was counted as sent: its loss is counted now.
      counters_.dropped(Drop::WireGuardUnreachable);
      warn_unreachable(shared_, 1);
      path.checking = true;
    } else {
      counters_.dropped(Drop::SendFailure);
    }
    pace = net::Pace::Go;
  }
}

void Worker::send_to_wireguard(asio::ip::udp::socket& socket, net::SendBatch& batch,
                               WireGuardPath& path, stats::TrafficSnapshot& tally,
                               SessionFigures& figures) {
  const auto sent = server::send_to_wireguard(socket.native_handle(), batch, path);
  // The session socket goes to WireGuard on this host: it is full only when WireGuard does not
  // keep up, and its own receive queue would drop the datagram anyway.
  tally.delivered(Way::ToServer, sent.datagrams, sent.bytes);
  // Every datagram lands in one of three counts. For a batch of 10 with 6 sent, 3 refused (2 of
  // them unreachable) and rest at 9, SendFailure gets 3 - 2 + (10 - 9) = 2, WireGuardUnreachable 2
  // and delivered 6.
  tally.dropped(Drop::SendFailure, sent.refused - sent.unreachable + (batch.size() - sent.rest));
  tally.dropped(Drop::WireGuardUnreachable, sent.unreachable);
  if (sent.unreachable > 0) warn_unreachable(shared_, sent.unreachable);
  figures.from_client_datagrams += sent.datagrams;
  figures.from_client_bytes += sent.bytes;
}

void Worker::request_stop() {
  // Posting keeps stopping_, a plain bool, on the worker's thread. Repeated requests return early,
  // so shut_down runs once.
  asio::post(io_, [this] {
    if (stopping_) return;
    // Set before the cancel and shut_down, so that coroutines they wake see the stop and end.
    stopping_ = true;
    tick_timer_.cancel();
    shut_down();
  });
}

// The period is a quarter of the idle timeout, held between 10 ms and 1 s: a timeout of 2 s gives
// 500 ms, and one of 60 s gives 1 s.
asio::awaitable<void> Worker::tick() {
  // Idle sessions are found by a coarse sweep, not by a timer per session or per datagram: a
  // session lives at most one period past its idle timeout.
  const auto period = std::clamp<Clock::duration>(
      shared_.config.idle_timeout / 4, std::chrono::milliseconds(10), std::chrono::seconds(1));
  while (!stopping_) {
    tick_timer_.expires_after(period);
    const auto [error] = co_await tick_timer_.async_wait(net::use_nothrow);
    // A timer that had already expired when it was cancelled completes without an error, so
    // stopping_ is tested as well.
    if (stopping_ || error) co_return;
    expire(Clock::now());
    release_memory();
  }
}

}  // namespace quillon::server
