// SPDX-License-Identifier: MIT
// Serves one local UDP client over one TCP connection to the server: the local UDP socket and
// the TCP socket.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "forwarder/error.hpp"
#include "forwarder/forward_traffic.hpp"
#include "forwarder/stats.hpp"
#include "forwarder/tcp_options.hpp"

namespace quillon::forwarder {

class Udp2TcpError {
 public:
  enum class Kind {
    TcpSocketFailed,
    OptionFailed,
    UdpBindFailed,
    FirstDatagramFailed,
    UdpConnectFailed,
    TcpConnectFailed,
  };

  // Any kind but OptionFailed, with the OS error that caused it.
  Udp2TcpError(Kind kind, std::error_code cause) : kind_(kind), cause_(cause) {}
  explicit Udp2TcpError(SocketOptionError option)
      : kind_(Kind::OptionFailed), cause_(option.cause()), option_(option) {}

  Kind kind() const { return kind_; }
  // The display text: the message alone, without the cause. OptionFailed shows the socket
  // option's message ("Failed to get/set SO_MARK").
  std::string_view message() const;
  const std::error_code& cause() const { return cause_; }
  const std::optional<SocketOptionError>& option_error() const { return option_; }
  // message, "\nCaused by: ", the cause's text.
  std::string chained_text() const { return chained_error_text(message(), cause_); }

 private:
  Kind kind_;
  std::error_code cause_;
  std::optional<SocketOptionError> option_;
};

class Udp2TcpForwarder {
 public:
  // Opens the TCP socket of the forward address's family with the options applied, binds the
  // UDP socket to `listen` on the calling coroutine's executor, turns on the UDP offload of
  // `offload` that the system supports on it, gives it a receive buffer for bulk
  // (net::enlarge_receive_buffer) and logs "Listening on ". The forwarder works in
  // `buffers` and in no memory of its own.
  static asio::awaitable<std::expected<Udp2TcpForwarder, Udp2TcpError>> create(
      asio::ip::udp::endpoint listen, asio::ip::tcp::endpoint forward, TcpSocketOptions options,
      ForwardBuffers buffers, net::Offload offload = net::allowed_offload());

  Udp2TcpForwarder(Udp2TcpForwarder&&) noexcept = default;
  Udp2TcpForwarder& operator=(Udp2TcpForwarder&&) noexcept = default;

  std::expected<asio::ip::udp::endpoint, std::error_code> local_udp_address() const;
  // The TCP socket's descriptor; the connected stream keeps it while running.
  std::int32_t tcp_descriptor() const { return tcp_descriptor_; }
  // What the forwarder has carried and where its connection stands, for any thread; shared so
  // that it outlives the run, which consumes the forwarder.
  std::shared_ptr<const ForwarderStats> stats() const { return stats_; }

  // Waits for the first datagram, takes its sender as the one client, connects to the server
  // and forwards both ways until either side ends. Success once forwarding has ended, whatever
  // ended it; an error when forwarding could not begin. Consumes the forwarder. The connection
  // state moves from WaitingForClient to Connecting at the first datagram, to Connected once
  // the connection is made, and to Closed when the run ends, however it ends.
  asio::awaitable<std::expected<void, Udp2TcpError>> run() &&;

 private:
  Udp2TcpForwarder(asio::ip::tcp::socket tcp, asio::ip::udp::socket udp,
                   asio::ip::tcp::endpoint forward, TcpSocketOptions options,
                   ForwardBuffers buffers, net::Offload offload)
      : tcp_(std::move(tcp)),
        udp_(std::move(udp)),
        forward_(forward),
        options_(options),
        buffers_(std::move(buffers)),
        offload_(offload),
        tcp_descriptor_(tcp_.native_handle()),
        stats_(std::make_shared<ForwarderStats>()) {}

  static asio::awaitable<std::expected<void, Udp2TcpError>> run_forwarder(Udp2TcpForwarder self);

  asio::ip::tcp::socket tcp_;
  asio::ip::udp::socket udp_;
  asio::ip::tcp::endpoint forward_;
  TcpSocketOptions options_;
  ForwardBuffers buffers_;
  net::Offload offload_;  // what the UDP socket does
  std::int32_t tcp_descriptor_;
  std::shared_ptr<ForwarderStats> stats_;
};

}  // namespace quillon::forwarder
