// SPDX-License-Identifier: MIT
// What every loop that receives datagram batches shares: how it takes its next batch (the
// system's receive, or a stand-in that fails chosen calls in tests) and what it does when a
// receive fails.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/receive_batch.hpp"

namespace quillon::net {

// How a loop takes its next batch: net::receive_batch, or a stand-in that fails chosen calls.
// The first form for a batch of the loop's own; the second for a batch that serves several
// sockets, each with its coalescing state beside it.
using ReceiveFunction = asio::awaitable<std::expected<std::size_t, std::error_code>> (*)(
    asio::ip::udp::socket& socket, ReceiveBatch& batch, Pace pace);
using SocketReceiveFunction = asio::awaitable<std::expected<std::size_t, std::error_code>> (*)(
    asio::ip::udp::socket& socket, ReceiveBatch& batch, CoalescingState& coalescing, Pace pace);

// Receive errors that say "try again later": the system is short of memory or buffers for a
// moment, or the call was interrupted.
bool transient_receive_error(const std::error_code& error);

// The failed receives of one loop. A transient failure pauses the loop, FIRST_PAUSE at first and
// twice as long after each further one up to LONGEST_PAUSE, with one line per run of failures,
// "<label>: recv_from failed, retrying: <error>"; any other failure ends the loop, with the line
// that its caller writes.
class ReceiveFailures {
 public:
  static constexpr std::chrono::milliseconds FIRST_PAUSE{4};
  static constexpr std::chrono::milliseconds LONGEST_PAUSE{1000};

  // `target` must outlive the policy (a string literal).
  ReceiveFailures(std::string_view target, std::string label)
      : target_(target), label_(std::move(label)) {}

  // The pause before the next receive, or nothing when the loop has to end.
  std::optional<std::chrono::milliseconds> failed(const std::error_code& error);
  void succeeded() { pause_ = std::chrono::milliseconds(0); }

  std::string_view target() const { return target_; }
  const std::string& label() const { return label_; }

 private:
  std::string_view target_;
  std::string label_;
  std::chrono::milliseconds pause_{0};
};

}  // namespace quillon::net
