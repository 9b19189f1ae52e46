// SPDX-License-Identifier: MIT
// The answers for clients that a listening socket could not take when they were sent: copied and
// sent as soon as it can, so that the worker's shared receive batch is never held while the
// socket is full. Meanwhile the sessions leave WireGuard's datagrams queued in their own sockets.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "obfuscators/lwo/loop.hpp"
#include "platform/counters.hpp"
#include "platform/receive_batch.hpp"
#include "platform/send_batch.hpp"
#include "server/session_table.hpp"

namespace quillon::server {

// The backlog holds two receives' worth (coalesced ones fill up to 64 KiB per message); its
// buffer, once grown, stays with its listening socket (a few per worker).
class Backlog {
 public:
  static constexpr std::size_t MAX_BYTES =
      2 * net::COALESCED_BATCH_SIZE * lwo::DATAGRAM_BUFFER_SIZE;
  static constexpr std::size_t MAX_DATAGRAMS = 2 * net::SEND_BATCH_CAPACITY;

  // `send` sends as sendmmsg does: the system's, or a stand-in in tests.
  Backlog(const asio::any_io_executor& executor, net::SendBatch::SendFunction send)
      : send_(send), cleared_(executor, Clock::time_point::max()) {}

  bool empty() const { return first_ == entries_.size(); }

  // A copy of `datagram` for `to`, sent after those already kept; false when it does not fit.
  // `plain_length` is the length of the WireGuard message it disguises, which the counters count.
  bool keep(const asio::ip::udp::endpoint& to, std::span<const std::uint8_t> datagram,
            std::size_t plain_length);

  // Sends what the socket takes now, oldest first. True once nothing is left.
  bool send(int fd, stats::TrafficSnapshot& tally);

  // Drops what is left; how many.
  std::size_t clear();

  // Completes when the backlog has been emptied (or given up).
  asio::awaitable<void> cleared();
  void wake() { cleared_.cancel(); }

  bool flushing = false;

 private:
  struct Entry {
    asio::ip::udp::endpoint to;
    std::uint32_t offset;
    std::uint32_t length;
    std::uint32_t plain_length;
  };
  net::SendBatch::SendFunction send_;
  std::vector<std::uint8_t> bytes_;
  std::vector<Entry> entries_;
  std::size_t first_ = 0;
  asio::steady_timer cleared_;  // never expires; cancelled to wake the sessions that wait
};

}  // namespace quillon::server
