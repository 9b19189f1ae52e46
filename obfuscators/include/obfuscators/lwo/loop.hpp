// What the LWO relay hands each of its two loops, and the pieces both versions' loops share.
#pragma once

#include <asio/ip/udp.hpp>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>

#include "obfuscators/config.hpp"
#include "obfuscators/lwo.hpp"

namespace quillon::lwo {

// Each datagram slot of a loop's receive batch: the largest UDP payload, and the capacity that
// bounds the v2 padding.
inline constexpr std::size_t DATAGRAM_BUFFER_SIZE = 65535;

// The most recent sender on the local socket: written by the outbound loop, read by the
// inbound loop. The lock is held only to copy one address in or out.
class ClientAddressSlot {
 public:
  void store(const asio::ip::udp::endpoint& address) {
    std::lock_guard lock(mutex_);
    address_ = address;
  }
  std::optional<asio::ip::udp::endpoint> load() const {
    std::lock_guard lock(mutex_);
    return address_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<asio::ip::udp::endpoint> address_;
};

using SharedSocket = std::shared_ptr<asio::ip::udp::socket>;

struct LoopInputs {
  asio::ip::udp::endpoint server;  // the only accepted sender on the server socket
  SharedSocket local_socket;       // bound on 127.0.0.1, where the WireGuard client talks
  SharedSocket server_socket;      // unconnected, bound on the wildcard address
  std::shared_ptr<ClientAddressSlot> client;
  WireGuardKey key{};
  RandomFill random = nullptr;  // drawn from by the outbound loops only
};

// Reports a failing random source once per run of failures, not once per dropped datagram.
class RandomFailureReport {
 public:
  // `target` and `direction` must outlive the report (string literals).
  RandomFailureReport(std::string_view target, std::string_view direction)
      : target_(target), direction_(direction) {}
  void failed(const std::error_code& error);
  void succeeded() { failing_ = false; }

 private:
  std::string_view target_;
  std::string_view direction_;
  bool failing_ = false;
};

}  // namespace quillon::lwo
