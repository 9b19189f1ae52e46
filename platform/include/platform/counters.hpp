// SPDX-License-Identifier: MIT
// Traffic counters of a relay: datagrams and bytes each way, datagrams dropped by cause.
//
// One thread writes a TrafficCounters object (the relay's own thread), any thread may read it.
// Writes are relaxed loads and stores, never read-modify-write instructions, so the relay's hot
// path takes no lock and no bus-locked instruction; a relay tallies a batch in a plain
// TrafficSnapshot and adds it once per batch.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quillon::stats {

// Toward the WireGuard server side (the VPN server for the client program, the local WireGuard
// for the server program) and toward the WireGuard client side.
enum class Way : std::uint8_t { ToServer = 0, ToClient = 1 };
inline constexpr std::size_t WAY_COUNT = 2;

// Why a datagram was not relayed. Both ends report here; each uses the causes that apply to it.
enum class Drop : std::uint8_t {
  InvalidInput = 0,   // not a datagram of the method (junk from the internet side)
  V2Reject,           // tagged as LWO v2 but failing its checks
  SessionCap,         // a new client while the session limit was reached
  SessionOpenFailed,  // a new client whose session socket could not be opened
  KeyLookup,          // a client's public key could not be found (LWO v1)
  NoClientYet,        // from the server before the local client sent anything
  SourceCheck,        // from an address other than the server's
  RandomSource,       // the random source failed, so the datagram could not be disguised
  SendFailure,        // the system refused the send, or the socket could not take it
  // Refused by the WireGuard port it was sent to: nothing listens there (the system reports
  // the port unreachable, at that send, at a later one or at a receive).
  WireGuardUnreachable,
  // The server's admission of clients that WireGuard has not answered yet.
  BadMac1,     // a handshake message whose MAC1 was not made for WireGuard's public key
  NoSession,   // a message that may only be carried on a session, from a client without one
  PrefixCap,   // a new client from a network that holds its share of unanswered sessions
  RateLimit,   // a new client beyond the rate at which the server sets up sessions
  PrefixRate,  // a new client beyond the set-up rate allowed to its network
};
inline constexpr std::size_t DROP_CAUSE_COUNT = 15;

// "invalid input", "v2 reject", ...: the cause as a summary line names it.
std::string_view to_string(Drop cause);

// Plain figures: a reading of TrafficCounters, or the tally of one batch before it is added.
// Bytes are those of the plain WireGuard datagrams, whatever their disguise on the wire.
struct TrafficSnapshot {
  std::array<std::uint64_t, WAY_COUNT> datagrams{};
  std::array<std::uint64_t, WAY_COUNT> bytes{};
  std::array<std::uint64_t, DROP_CAUSE_COUNT> drops{};

  void delivered(Way way, std::uint64_t datagram_count, std::uint64_t byte_count) {
    datagrams[static_cast<std::size_t>(way)] += datagram_count;
    bytes[static_cast<std::size_t>(way)] += byte_count;
  }
  void dropped(Drop cause, std::uint64_t count = 1) {
    drops[static_cast<std::size_t>(cause)] += count;
  }
  std::uint64_t datagrams_to(Way way) const { return datagrams[static_cast<std::size_t>(way)]; }
  std::uint64_t bytes_to(Way way) const { return bytes[static_cast<std::size_t>(way)]; }
  std::uint64_t drops_of(Drop cause) const { return drops[static_cast<std::size_t>(cause)]; }

  TrafficSnapshot& operator+=(const TrafficSnapshot& other);
  bool operator==(const TrafficSnapshot&) const = default;
  bool empty() const;
};

// Appends " <cause> <count>" for each of `causes`, in their order, separated by commas: the end
// of a summary line.
void append_drops(std::string& line, const TrafficSnapshot& counts, std::span<const Drop> causes);

class TrafficCounters {
 public:
  // Writer side: the one thread that owns the relay.
  void add(const TrafficSnapshot& tally);
  void delivered(Way way, std::uint64_t datagram_count, std::uint64_t byte_count);
  void dropped(Drop cause, std::uint64_t count = 1);

  // Reader side: any thread. Each figure is read atomically; figures written by one batch may be
  // seen in part while that batch is being added.
  TrafficSnapshot snapshot() const;

 private:
  using Counter = std::atomic<std::uint64_t>;
  static void bump(Counter& counter, std::uint64_t amount) {
    if (amount != 0) {
      counter.store(counter.load(std::memory_order_relaxed) + amount, std::memory_order_relaxed);
    }
  }

  std::array<Counter, WAY_COUNT> datagrams_{};
  std::array<Counter, WAY_COUNT> bytes_{};
  std::array<Counter, DROP_CAUSE_COUNT> drops_{};
};

}  // namespace quillon::stats
