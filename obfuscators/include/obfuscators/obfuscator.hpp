// SPDX-License-Identifier: MIT
// The interface through which the program runs an obfuscator, and the error of creation.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include "forwarder/stats.hpp"
#include "platform/counters.hpp"

namespace quillon {

// Shared stop flag: the creator keeps or drops its reference; `run` only reads it.
using StopFlag = std::shared_ptr<std::atomic<bool>>;

class ObfuscatorError {
 public:
  enum class Kind { InvalidInput, Other, Os };

  static ObfuscatorError invalid_input(std::string message) {
    return ObfuscatorError(Kind::InvalidInput, std::move(message));
  }
  static ObfuscatorError other(std::string message) {
    return ObfuscatorError(Kind::Other, std::move(message));
  }
  static ObfuscatorError os(std::error_code error);

  Kind kind() const { return kind_; }
  // The OS error, when this error carries one.
  const std::error_code* os_error() const { return std::get_if<std::error_code>(&cause_); }
  // A message error shows the message alone; an OS error shows
  // "<system description> (os error N)".
  std::string display() const;

 private:
  ObfuscatorError(Kind kind, std::string message) : kind_(kind), cause_(std::move(message)) {}
  explicit ObfuscatorError(std::error_code error) : kind_(Kind::Os), cause_(error) {}

  Kind kind_;
  std::variant<std::string, std::error_code> cause_;
};

// How a relay ended. FailedToStart: the relay could not begin carrying traffic (for example the
// connection to the server could not be made); the relay has logged why.
enum class RunOutcome { Finished, FailedToStart };

// What an obfuscator has relayed since it was created. Datagrams and bytes are those of the
// plain WireGuard datagrams, ToServer from the local client toward the server.
struct Traffic {
  stats::TrafficSnapshot counts;
  // Where the connection to the server stands, for a method that makes one.
  std::optional<forwarder::ConnectionState> connection;
};

class Obfuscator {
 public:
  virtual ~Obfuscator() = default;

  // Port of the local UDP socket on 127.0.0.1; never 0.
  virtual std::uint16_t local_udp_port() const = 0;
  // Descriptor of the server-facing socket in the slot of the server address's family, else -1.
  virtual std::int32_t server_fd_ipv4() const = 0;
  virtual std::int32_t server_fd_ipv6() const = 0;
  // Relays on the calling thread until the relay ends. Takes the runtime and sockets out of the
  // object: a second call returns at once with Finished.
  virtual RunOutcome run(StopFlag stop) = 0;
  // Safe from any thread, also while run runs on another: relaxed atomic reads of what the
  // relay adds once per batch. Kept after run has returned.
  virtual Traffic traffic() const = 0;
};

// Each obfuscator owns one single-threaded runtime: every task runs on the thread that enters it.
// Its reactor (epoll, eventfd, timerfd) is made here too, not with the first socket, so that a
// shortage of descriptors is this error rather than an exception later.
using Runtime = std::unique_ptr<asio::io_context>;
std::expected<Runtime, ObfuscatorError> make_runtime();

// How often a relay reads the stop flag.
inline constexpr auto STOP_CHECK_PERIOD = std::chrono::milliseconds(200);

// Ends once the stop flag is seen set: the flag is read `first_check` after the start, then
// every STOP_CHECK_PERIOD. Ends early, without the flag, when the task is cancelled.
asio::awaitable<void> watch_stop_flag(StopFlag stop, std::chrono::milliseconds first_check);

}  // namespace quillon
