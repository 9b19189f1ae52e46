// SPDX-License-Identifier: MIT
// UDP sockets of an Asio runtime on the loopback for the tests of the batch types, and a bounded
// run of one coroutine.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

namespace quillon::test {

inline std::vector<std::uint8_t> filled(std::size_t n, std::uint8_t value) {
  return std::vector<std::uint8_t>(n, value);
}

inline asio::ip::udp::socket loopback_socket(asio::io_context& io) {
  return asio::ip::udp::socket(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
}

// The next datagram on `socket`, or nothing when none comes within `timeout`.
inline std::optional<std::vector<std::uint8_t>> receive(
    asio::ip::udp::socket& socket,
    std::chrono::milliseconds timeout = std::chrono::milliseconds(2000)) {
  pollfd p{socket.native_handle(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  std::vector<std::uint8_t> bytes(65536);
  bytes.resize(socket.receive(asio::buffer(bytes)));
  return bytes;
}

// Runs one coroutine on `io` with a deadline, so that a hang fails instead of blocking.
template <typename Awaitable>
void run_with_deadline(asio::io_context& io, Awaitable awaitable) {
  bool ended = false;
  asio::co_spawn(io, std::move(awaitable), [&](std::exception_ptr) { ended = true; });
  io.run_for(std::chrono::seconds(5));
  ASSERT_TRUE(ended) << "the coroutine did not end within 5 s";
}

}  // namespace quillon::test
