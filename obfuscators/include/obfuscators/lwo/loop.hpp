// SPDX-License-Identifier: MIT
// The two loops of the LWO relay, written once for every version: what the relay hands each of
// them, and how they report what goes wrong while they run.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>

#include "obfuscators/config.hpp"
#include "obfuscators/lwo/random.hpp"
#include "platform/counters.hpp"
#include "platform/receive_batch.hpp"
#include "platform/receive_loop.hpp"

namespace quillon::lwo {

// Each message slot of a loop's receive batch: the largest UDP payload or coalesced run, and the
// capacity that bounds the v2 padding.
inline constexpr std::size_t DATAGRAM_BUFFER_SIZE = 65535;

class Obfuscation;

// Whether `step` would pad datagram `n` bytes long at the start of `room` into less room than it
// has in a slot of its own. The datagrams of a coalesced run lie back to back: one that is
// followed by another has no room behind it, and one that needs room is padded in a spare slot
// (net::ReceiveBatch::spare).
bool lacks_room(const Obfuscation& step, std::span<const std::uint8_t> room, std::size_t n);

// Where each datagram of a received batch is disguised in place: in its own slot, with the room
// up to the slot's end, or, for one that lacks the room there (lacks_room), copied into a spare
// slot first. A spare slot holds its datagram until the datagrams gathered for sending have
// left: once every spare is taken, the caller sends what it gathered, calls sent() and asks
// again.
class PaddingRoom {
 public:
  PaddingRoom(const net::ReceiveBatch& batch, const Obfuscation& step)
      : batch_(batch), step_(step) {}

  // The room for datagram i, which holds the datagram at its start; nothing while it needs a
  // spare slot and none is free.
  std::optional<std::span<std::uint8_t>> take(std::size_t i);
  // What was gathered has been sent: the spare slots are free again.
  void sent() { spares_used_ = 0; }

 private:
  const net::ReceiveBatch& batch_;
  const Obfuscation& step_;
  std::size_t spares_used_ = 0;
};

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

using net::ReceiveFunction;

struct LoopInputs {
  asio::ip::udp::endpoint server;  // the only accepted sender on the server socket
  SharedSocket local_socket;       // bound on 127.0.0.1, where the WireGuard client talks
  SharedSocket server_socket;      // unconnected, bound on the wildcard address
  std::shared_ptr<ClientAddressSlot> client;
  // Slots of DATAGRAM_BUFFER_SIZE, taken when the obfuscator was created.
  std::unique_ptr<net::ReceiveBatch> batch;
  WireGuardKey key{};
  RandomFill random = nullptr;  // drawn from by the outbound loops only
  ReceiveFunction receive = net::receive_batch;
  // Whether the socket this loop sends on may segment runs (net::Offload::segmentation). Whether
  // the socket it receives on coalesces, the batch knows (ReceiveBatch::set_coalescing).
  bool segmentation = false;
  // Where the loop adds, once per batch, what it relayed (the plain WireGuard datagrams and
  // their bytes) and what it dropped, by cause. Both loops of a relay share it.
  std::shared_ptr<stats::TrafficCounters> counters = std::make_shared<stats::TrafficCounters>();
};

// Local client to server: every datagram received on the local socket is disguised by the
// version's transform and sent from the server socket to the server; its sender goes into the
// client address slot. Runs until it is cancelled or a receive fails for good. Drops: a datagram
// that needs random bytes the source cannot give (RandomSource), a failed send (SendFailure).
asio::awaitable<void> run_outbound(LoopInputs inputs, LwoVersion version);

// Server to local client: every datagram from the server address on the server socket is
// restored (or rejected) by the version's transform and sent from the local socket to the
// address in the slot; nothing goes out while the slot is empty. Ends as the outbound loop.
// Drops: from another sender than the server (SourceCheck), from the server while the slot is
// empty (NoClientYet), rejected by v2 (V2Reject), a failed send (SendFailure).
asio::awaitable<void> run_inbound(LoopInputs inputs, LwoVersion version);

// Reports sends that fail, without a line per lost datagram: the first failure at once, as
// "<label>: send_to failed, dropping datagrams: <error>", then while failures go on at most one
// line per INTERVAL, "<label>: send_to failed again, <n> more datagrams dropped: <error>", n
// counting the datagrams dropped since the previous line. A successful send ends a run of
// failures; the next run starts with the first form again, but no sooner than INTERVAL after
// the previous line.
class SendFailureReport {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto INTERVAL = std::chrono::seconds(10);

  // `target` and `label` must outlive the report (string literals).
  SendFailureReport(std::string_view target, std::string_view label)
      : target_(target), label_(label) {}

  void failed(std::size_t count, const std::error_code& error, Clock::time_point now);
  void succeeded() { in_run_ = false; }

 private:
  std::string_view target_;
  std::string_view label_;
  bool in_run_ = false;
  bool reported_in_run_ = false;
  std::optional<Clock::time_point> last_line_;
  std::size_t unreported_ = 0;
};

}  // namespace quillon::lwo
