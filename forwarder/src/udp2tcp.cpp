// SPDX-License-Identifier: MIT
#include "forwarder/udp2tcp.hpp"

#include <asio/socket_base.hpp>
#include <asio/this_coro.hpp>

#include "platform/address.hpp"
#include "platform/asio_compat.hpp"
#include "platform/log.hpp"
#include "platform/redaction.hpp"

namespace quillon::forwarder {
namespace {

constexpr std::string_view TARGET = "forwarder::udp2tcp";

using asio::ip::tcp;
using asio::ip::udp;

}  // namespace

std::string_view Udp2TcpError::message() const {
  switch (kind_) {
    case Kind::TcpSocketFailed:
      return "Failed to create the TCP socket";
    case Kind::OptionFailed:
      return option_ ? option_->message() : "Failed to set a TCP socket option";
    case Kind::UdpBindFailed:
      return "Failed to bind UDP socket locally";
    case Kind::FirstDatagramFailed:
      return "Failed receiving the first UDP datagram";
    case Kind::UdpConnectFailed:
      return "Failed to connect UDP socket to peer";
    case Kind::TcpConnectFailed:
      return "Failed to connect to TCP forward address";
  }
  return "UDP-to-TCP forwarder failed";
}

asio::awaitable<std::expected<Udp2TcpForwarder, Udp2TcpError>> Udp2TcpForwarder::create(
    udp::endpoint listen, tcp::endpoint forward, TcpSocketOptions options, ForwardBuffers buffers,
    net::Offload offload) {
  using Result = std::expected<Udp2TcpForwarder, Udp2TcpError>;
  const auto executor = co_await asio::this_coro::executor;
  std::error_code error;

  tcp::socket tcp_socket(executor);
  tcp_socket.open(forward.protocol(), error);
  if (!error) tcp_socket.non_blocking(true, error);
  if (error) co_return Result(std::unexpect, Udp2TcpError::Kind::TcpSocketFailed, error);

  if (auto applied = apply_socket_options(tcp_socket, options); !applied) {
    co_return Result(std::unexpect, applied.error());
  }

  udp::socket udp_socket(executor);
  udp_socket.open(listen.protocol(), error);
  if (!error) udp_socket.bind(listen, error);
  if (error) co_return Result(std::unexpect, Udp2TcpError::Kind::UdpBindFailed, error);
  // The client's uploads arrive here in bulk and the server's downloads leave from here to it.
  offload = net::enable_offload(udp_socket.native_handle(), offload);
  net::enlarge_receive_buffer(udp_socket.native_handle());

  if (const auto bound = udp_socket.local_endpoint(error); !error) {
    LOG_INFO(TARGET, "Listening on {}/UDP", net::format_endpoint(bound));
  } else {
    LOG_ERROR(TARGET, "Unable to get UDP local addr: {}", cause_text(error));
  }
  co_return Udp2TcpForwarder(std::move(tcp_socket), std::move(udp_socket), forward, options,
                             std::move(buffers), offload);
}

std::expected<udp::endpoint, std::error_code> Udp2TcpForwarder::local_udp_address() const {
  std::error_code error;
  auto address = udp_.local_endpoint(error);
  if (error) return std::unexpected(error);
  return address;
}

asio::awaitable<std::expected<void, Udp2TcpError>> Udp2TcpForwarder::run() && {
  return run_forwarder(std::move(*this));
}

asio::awaitable<std::expected<void, Udp2TcpError>> Udp2TcpForwarder::run_forwarder(
    Udp2TcpForwarder self) {
  using Result = std::expected<void, Udp2TcpError>;
  using Kind = Udp2TcpError::Kind;
  // Kept by the frame, so that the state is Closed however the run ends: by a return, an
  // exception, or the frame's destruction when the run is cancelled.
  struct ClosedAtEnd {
    ForwarderStats& stats;
    ~ClosedAtEnd() { stats.enter(ConnectionState::Closed); }
  };
  const std::shared_ptr<ForwarderStats> stats = self.stats_;
  const ClosedAtEnd closed_at_end{*stats};

  // The first datagram is only peeked: it stays queued and travels as the first frame. It is
  // peeked into the frame buffer, which the forwarding does not use before.
  const auto buffer = self.buffers_.frame_buffer();
  udp::endpoint client;
  [[maybe_unused]] auto [peek_error, peeked] =
      co_await self.udp_.async_receive_from(asio::buffer(buffer.data(), buffer.size()), client,
                                            asio::socket_base::message_peek, net::use_nothrow);
  if (peek_error) co_return Result(std::unexpect, Kind::FirstDatagramFailed, peek_error);

  LOG_INFO(TARGET, "Incoming connection from {}/UDP", log::Redacted{client});
  LOG_INFO(TARGET, "Connecting to {}/TCP", net::format_endpoint(self.forward_));
  stats->enter(ConnectionState::Connecting);

  // Completes once the socket is writable and its pending error has been read.
  auto [connect_error] = co_await self.tcp_.async_connect(self.forward_, net::use_nothrow);
  if (connect_error) co_return Result(std::unexpect, Kind::TcpConnectFailed, connect_error);
  LOG_INFO(TARGET, "Connected to {}/TCP", net::format_endpoint(self.forward_));
  stats->enter(ConnectionState::Connected);

  if (auto applied = apply_no_delay(self.tcp_, self.options_.no_delay); !applied) {
    co_return Result(std::unexpect, applied.error());
  }

  // From here on the socket hears only this client and sends to it without naming it.
  std::error_code connect_udp_error;
  self.udp_.connect(client, connect_udp_error);
  if (connect_udp_error) {
    co_return Result(std::unexpect, Kind::UdpConnectFailed, connect_udp_error);
  }

  co_await forward_both_directions(std::move(self.udp_), std::move(self.tcp_),
                                   self.options_.read_timeout, self.buffers_, stats->traffic,
                                   self.offload_);

  LOG_DEBUG(TARGET, "Closing forwarding for {}/UDP <-> {}/TCP", log::Redacted{client},
            net::format_endpoint(self.forward_));
  co_return Result();
}

}  // namespace quillon::forwarder
