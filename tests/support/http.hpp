// SPDX-License-Identifier: MIT
// Plain HTTP/1.1 exchanges with the metrics endpoint on 127.0.0.1: a request written as given,
// and everything the endpoint sends until it closes the connection.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "support/loopback.hpp"
#include "support/server.hpp"

namespace quillon::test {

inline constexpr std::string_view METRICS_GET = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// Everything the peer sends until it closes the connection, or until `timeout` passes.
inline std::string read_to_end(int fd, std::chrono::milliseconds timeout = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string out;
  char buffer[65536];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms || !wait_readable(fd, left)) break;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

inline void send_text(int fd, std::string_view text) {
  write_bytes(fd, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// One request on a connection of its own: the whole answer, empty when the connection was
// closed without one.
inline std::string exchange(std::uint16_t port, std::string_view request) {
  Fd fd = server_side::connect_to(port);
  if (fd.get() < 0) return {};
  send_text(fd.get(), request);
  return read_to_end(fd.get());
}

}  // namespace quillon::test
