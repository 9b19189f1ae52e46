// SPDX-License-Identifier: MIT
// The UDP-over-TCP obfuscator: the forwarder behind the obfuscator interface.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "forwarder/udp2tcp.hpp"
#include "obfuscators/config.hpp"
#include "obfuscators/obfuscator.hpp"

namespace quillon {

class UdpOverTcpObfuscator final : public Obfuscator {
 public:
  UdpOverTcpObfuscator(Runtime runtime, forwarder::Udp2TcpForwarder forwarder,
                       std::int32_t ipv4_descriptor, std::int32_t ipv6_descriptor,
                       std::uint16_t local_port)
      : runtime_(std::move(runtime)),
        forwarder_(std::move(forwarder)),
        ipv4_descriptor_(ipv4_descriptor),
        ipv6_descriptor_(ipv6_descriptor),
        local_port_(local_port),
        stats_(forwarder_->stats()) {}

  std::uint16_t local_udp_port() const override { return local_port_; }
  std::int32_t server_fd_ipv4() const override { return ipv4_descriptor_; }
  std::int32_t server_fd_ipv6() const override { return ipv6_descriptor_; }

  // Runs the forwarder, checking the stop flag every STOP_CHECK_PERIOD, until one of them
  // ends it. FailedToStart when the forwarder could not begin forwarding (it then logs
  // "Error: " and the error's chained text); Finished when forwarding ran and ended, or the
  // stop flag was seen set.
  RunOutcome run(StopFlag stop) override;
  Traffic traffic() const override {
    return {stats_->traffic.snapshot(), stats_->connection.load(std::memory_order_relaxed)};
  }

 private:
  // Declared before the forwarder so that the forwarder's sockets go first on destruction.
  Runtime runtime_;
  std::optional<forwarder::Udp2TcpForwarder> forwarder_;
  std::int32_t ipv4_descriptor_;
  std::int32_t ipv6_descriptor_;
  std::uint16_t local_port_;
  std::shared_ptr<const forwarder::ForwarderStats> stats_;
};

// Binds the forwarder's UDP socket on 127.0.0.1 at the configuration's listen port and
// prepares its TCP socket towards the server address (buffer sizes left to the system, the
// configuration's fwmark, no read timeout, no-delay on).
std::expected<std::unique_ptr<Obfuscator>, ObfuscatorError> create_udp_over_tcp_obfuscator(
    const Config& config);

}  // namespace quillon
