// SPDX-License-Identifier: MIT
// The metrics endpoint: a small HTTP/1.1 responder that serves GET /metrics in the Prometheus
// text format (metrics_text.hpp), with a body made by a callback at each scrape.
//
// It runs on a thread of its own with its own single-threaded runtime, off the datagram path: a
// scrape never runs on a worker, and a slow or hostile client costs the endpoint one of a few
// connection slots for a bounded time, never a worker's time. Each connection carries one
// request and is closed after the response ("Connection: close"). A connection beyond the slots
// is closed as soon as it is accepted; a request head must be whole within `read_timeout` of the
// accept, and the response must leave within `write_timeout`, or the connection is closed; a head
// longer than `max_request_head` bytes is answered 400 Bad Request.
#pragma once

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace quillon::server {

inline constexpr std::string_view METRICS_CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8";

struct MetricsServerLimits {
  std::size_t max_connections = 16;
  std::size_t max_request_head = 8192;  // the request line and header lines, in bytes
  std::chrono::milliseconds read_timeout{5000};
  std::chrono::milliseconds write_timeout{5000};
};

class MetricsServer {
 public:
  // Makes the body of each scrape; called on the endpoint's thread, one scrape at a time.
  using Body = std::function<std::string()>;

  // Binds and listens on `address` (port 0: the system chooses, local_endpoint() tells). An IPv6
  // wildcard address takes IPv4 clients too. The error is the message to show:
  // "cannot serve metrics on ADDR:PORT: <os error>".
  static std::expected<std::unique_ptr<MetricsServer>, std::string> create(
      const asio::ip::tcp::endpoint& address, Body body, MetricsServerLimits limits = {});
  // The same address as the server's other addresses are kept.
  static std::expected<std::unique_ptr<MetricsServer>, std::string> create(
      const asio::ip::udp::endpoint& address, Body body, MetricsServerLimits limits = {}) {
    return create(asio::ip::tcp::endpoint(address.address(), address.port()), std::move(body),
                  limits);
  }
  ~MetricsServer();  // stop()
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // The bound address, with the port the system chose.
  asio::ip::tcp::endpoint local_endpoint() const;

  // Any thread: starts the endpoint's thread. Once; nothing after stop().
  void start();
  // Any thread but the endpoint's own (not from `body`), any number of times: closes the
  // listening socket and every connection, and returns once the endpoint's thread has ended.
  void stop();

 private:
  struct Impl;
  explicit MetricsServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillon::server
