// SPDX-License-Identifier: MIT
// Options of the forwarder's TCP connection to the server and the two operations that put them
// on the socket: buffer sizes and firewall mark before connecting, no-delay after.
#pragma once

#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "forwarder/error.hpp"

namespace quillon::forwarder {

struct TcpSocketOptions {
  std::optional<std::uint32_t> receive_buffer;  // SO_RCVBUF, bytes
  std::optional<std::uint32_t> send_buffer;     // SO_SNDBUF, bytes
  std::optional<std::uint32_t> fwmark;          // SO_MARK
  // Bound on each single read of the TCP stream; absent: reads wait without limit.
  std::optional<std::chrono::nanoseconds> read_timeout;
  bool no_delay = false;  // TCP_NODELAY
};

class SocketOptionError {
 public:
  enum class Kind { SoRcvbuf, SoSndbuf, SoMark, TcpNodelay };

  // `number` is the errno of the failed set or read.
  SocketOptionError(Kind kind, int number);

  Kind kind() const { return kind_; }
  // The display text, the same whether setting or reading failed.
  std::string_view message() const;
  // The OS error; for SoMark the bare error number, shown as "EPERM: Operation not permitted".
  const std::error_code& cause() const { return cause_; }
  std::string chained_text() const { return chained_error_text(message(), cause_); }

 private:
  Kind kind_;
  std::error_code cause_;
};

// On the fresh, unconnected socket: receive buffer, send buffer, mark, in this order, each read
// back and logged at debug when the debug level is enabled. The first failure ends it.
std::expected<void, SocketOptionError> apply_socket_options(asio::ip::tcp::socket& socket,
                                                            const TcpSocketOptions& options);

// On the connected stream: TCP_NODELAY written as 1 or 0, read back at debug.
std::expected<void, SocketOptionError> apply_no_delay(asio::ip::tcp::socket& socket, bool no_delay);

}  // namespace quillon::forwarder
