// SPDX-License-Identifier: MIT
// LWO v1 with each client's key read from the WireGuard interface: a session's answers are
// disguised with the public key of the peer whose endpoint is the session socket's address.
// WireGuard's answers that come while the key is looked up are held, a few per session, and sent
// once it is known. One reading of the interface answers every session of the worker that waits
// when it starts.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "obfuscators/lwo/random.hpp"
#include "obfuscators/lwo/transform.hpp"
#include "platform/counters.hpp"
#include "server/session_table.hpp"
#include "server/wireguard_peers.hpp"

namespace quillon::server {

// Datagrams from WireGuard held per session while its key is looked up.
inline constexpr std::size_t HELD_MAX = 4;
// The time one reading of the interface may take.
inline constexpr std::chrono::milliseconds LOOKUP_DEADLINE{3000};
// After a lookup that found no key, the session's answers are dropped for a wait that starts
// short and doubles with each failure in a row. A miss can be momentary: a client that roams
// moves WireGuard's endpoint, and a datagram of its old session still in flight on another
// worker moves it back for a moment. A long first wait would leave that client dark; the
// doubling keeps a client whose peer is really missing from costing a reading per answer.
inline constexpr std::chrono::milliseconds KEY_RETRY_FIRST{100};
inline constexpr std::chrono::milliseconds KEY_RETRY_MAX{5000};
// The least time between two readings of the interface by one worker: sessions that need a key
// meanwhile are answered together by the next.
inline constexpr std::chrono::milliseconds LOOKUP_GAP{50};

// The wait after a failed lookup, given the wait after the failure before it in the same run
// (zero for the first failure of a run).
Clock::duration next_retry_wait(Clock::duration last);

// One session's side of the lookup of its client's key.
class KeyLookup {
 public:
  // Sends the session's held answers, disguised with its client's key (v1 keeps their lengths).
  using Deliver = std::function<void(std::span<std::vector<std::uint8_t>> answers)>;

  // `client`: the client's address, for the log; `local`: the session socket's address, which
  // WireGuard knows as the peer's endpoint.
  KeyLookup(const asio::ip::udp::endpoint& client, const asio::ip::udp::endpoint& local,
            Deliver deliver)
      : client_(client), local_(local), deliver_(std::move(deliver)) {}

  // The disguise of the session's answers, once the key is known; null before.
  lwo::Obfuscation* disguise() const { return disguise_.get(); }
  // The session closes: what is held goes, and a lookup that ends later leaves it alone.
  void close() {
    closed_ = true;
    held_ = {};
  }

 private:
  friend class KeyResolver;
  enum class State : std::uint8_t { Unknown, Looking, Failed, Known };

  asio::ip::udp::endpoint client_;
  asio::ip::udp::endpoint local_;
  Deliver deliver_;
  State state_ = State::Unknown;
  bool closed_ = false;
  bool warned_ = false;         // the warning of a miss that repeats was written
  std::uint32_t failures_ = 0;  // failed lookups in a row
  Clock::time_point retry_at_{};
  Clock::duration retry_wait_{};  // the last wait after a failed lookup; zero before any
  std::vector<std::vector<std::uint8_t>> held_;
  std::unique_ptr<lwo::Obfuscation> disguise_;
};

// The lookups of one worker, on its runtime.
class KeyResolver {
 public:
  using Now = Clock::time_point (*)();
  // How the interface is read: wg::read_peers, or a stand-in that answers late or fails.
  using ReadPeers = asio::awaitable<std::expected<std::vector<wg::Peer>, std::string>> (*)(
      std::string socket_dir, std::string interface, std::chrono::milliseconds deadline);

  struct Settings {
    std::string socket_dir;
    std::string interface;
    lwo::RandomFill random = nullptr;  // for the disguise of the answers
    Now now = Clock::now;
    ReadPeers read_peers = wg::read_peers;
  };

  // Drops (KeyLookup, RandomSource) that come after a reading go to `counters`.
  KeyResolver(const asio::any_io_executor& executor, Settings settings,
              stats::TrafficCounters& counters);

  // An answer from WireGuard for the session of `lookup`, whose key is not known yet: held and
  // looked up, or dropped (KeyLookup into `tally`) while the wait after a failed lookup runs or
  // HELD_MAX answers are held already.
  void hold(const std::shared_ptr<KeyLookup>& lookup, std::span<const std::uint8_t> answer,
            stats::TrafficSnapshot& tally);
  // No reading starts from now on, and the one that runs is cancelled.
  void stop();

 private:
  asio::awaitable<void> run_lookups();
  void resolve(KeyLookup& lookup, const std::expected<std::vector<wg::Peer>, std::string>& peers);

  Settings settings_;
  stats::TrafficCounters& counters_;
  std::vector<std::weak_ptr<KeyLookup>> waiting_;
  bool running_ = false;
  bool stopped_ = false;
  Clock::time_point last_reading_{};
  asio::steady_timer gap_;
  asio::cancellation_signal cancel_;
};

}  // namespace quillon::server
