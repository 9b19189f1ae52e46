// SPDX-License-Identifier: MIT
// The sessions of one worker, found by the client's transport address, and the session budget of
// the whole process that caps them.
//
// A session costs the server a socket, a bind and a connect, and anyone can ask for one: what
// opens it (a handshake initiation) is public knowledge. So a session is held cheaply until
// WireGuard has answered it, as a connection tracker treats a flow that never saw a reply:
// unconfirmed, it lives the short handshake timeout from its opening whatever the client sends,
// it is the first to go when a newcomer finds the table full, and the networks it comes from may
// hold only so many and open them only so fast. WireGuard's answer (a handshake response or
// transport data; a cookie reply proves nothing) confirms it, and from then on only the idle
// timeout ends it and no newcomer evicts it.
#pragma once

#include <sys/socket.h>

#include <array>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <atomic>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/counters.hpp"
#include "server/token_bucket.hpp"

namespace quillon::server {

using Clock = std::chrono::steady_clock;

// A client's transport address as a key: family, address, port and, for IPv6, the scope. (The
// flow information of received datagrams is always 0.)
struct ClientKey {
  std::array<std::uint8_t, 16> address{};
  std::uint32_t scope = 0;
  std::uint16_t port = 0;
  std::uint16_t family = 0;

  friend bool operator==(const ClientKey&, const ClientKey&) = default;
};

ClientKey key_of(const sockaddr* address);
inline ClientKey key_of(const asio::ip::udp::endpoint& endpoint) {
  return key_of(endpoint.data());
}
inline ClientKey key_of(const asio::ip::tcp::endpoint& endpoint) {
  return key_of(endpoint.data());
}

// Keyed with a random seed per process, so that which addresses collide cannot be worked out
// from outside.
struct ClientKeyHash {
  std::uint64_t seed = 0;
  std::size_t operator()(const ClientKey& key) const;
};

// A client's host as the server tells clients apart: an IPv4 address whole, an IPv6 address by
// its /64 (what one subscriber gets), an IPv4-mapped IPv6 address as the IPv4 address it maps.
struct ClientHost {
  std::uint64_t bits = 0;  // the IPv4 address in the low 32 bits, or the IPv6 /64
  bool v6 = false;

  friend bool operator==(const ClientHost&, const ClientHost&) = default;
};
ClientHost host_of(const ClientKey& key);

// The network that the limits per source count a client in: an IPv4 host's /24, an IPv6 host's
// /64. Its keyed hash, with `seed`.
std::uint64_t prefix_hash(const ClientKey& key, std::uint64_t seed);

inline constexpr std::chrono::seconds DEFAULT_HANDSHAKE_TIMEOUT{10};
inline constexpr std::size_t DEFAULT_UNCONFIRMED_PER_PREFIX = 64;
inline constexpr std::size_t NO_PREFIX_CAP = std::numeric_limits<std::size_t>::max();

// The sessions of the whole process, shared by every worker's table: a session is opened only
// while fewer than the cap are open, and an unconfirmed one only while its network holds fewer
// than `unconfirmed_per_prefix` unconfirmed sessions. Relaxed atomics, touched when a session
// opens, is confirmed or closes, never per datagram. The networks are counted in a fixed array
// indexed by a keyed hash of the prefix: two networks that share a counter share its limit,
// which only makes the limit stricter, and nobody outside can tell which do.
class SessionBudget {
 public:
  static constexpr std::size_t PREFIX_SLOTS = 1 << 14;

  explicit SessionBudget(std::size_t cap, std::size_t unconfirmed_per_prefix = NO_PREFIX_CAP,
                         std::uint64_t seed = 0);
  SessionBudget(const SessionBudget&) = delete;
  SessionBudget& operator=(const SessionBudget&) = delete;

  bool try_acquire() { return try_increment(open_, cap_); }
  void release() { open_.fetch_sub(1, std::memory_order_relaxed); }

  std::size_t open() const { return open_.load(std::memory_order_relaxed); }
  std::size_t cap() const { return cap_; }

  // The counter of the network with this prefix_hash().
  std::size_t prefix_slot(std::uint64_t hash) const { return hash & (PREFIX_SLOTS - 1); }
  // One more unconfirmed session in the network of `slot`, unless it holds its cap already.
  bool try_hold_prefix(std::size_t slot) { return try_increment(prefixes_[slot], prefix_cap_); }
  void release_prefix(std::size_t slot) { prefixes_[slot].fetch_sub(1, std::memory_order_relaxed); }
  std::size_t held_by_prefix(std::size_t slot) const {
    return prefixes_[slot].load(std::memory_order_relaxed);
  }
  std::size_t prefix_cap() const { return prefix_cap_; }
  std::uint64_t seed() const { return seed_; }

  // Figures for the summary: unconfirmed sessions open, and sessions evicted so far.
  std::size_t unconfirmed() const { return unconfirmed_.load(std::memory_order_relaxed); }
  std::uint64_t evicted() const { return evicted_.load(std::memory_order_relaxed); }
  void unconfirmed_opened() { unconfirmed_.fetch_add(1, std::memory_order_relaxed); }
  void unconfirmed_ended() { unconfirmed_.fetch_sub(1, std::memory_order_relaxed); }
  void count_eviction() { evicted_.fetch_add(1, std::memory_order_relaxed); }

 private:
  static bool try_increment(std::atomic<std::size_t>& counter, std::size_t limit) {
    std::size_t value = counter.load(std::memory_order_relaxed);
    do {
      if (value >= limit) return false;
    } while (!counter.compare_exchange_weak(value, value + 1, std::memory_order_relaxed));
    return true;
  }

  std::atomic<std::size_t> open_{0};
  std::atomic<std::size_t> unconfirmed_{0};
  std::atomic<std::uint64_t> evicted_{0};
  const std::size_t cap_;
  const std::size_t prefix_cap_;
  const std::uint64_t seed_;
  std::unique_ptr<std::atomic<std::size_t>[]> prefixes_;
};

// How a worker's table treats the sessions that WireGuard has not answered yet. The rates bound
// the set-up of new unconfirmed sessions, in total and per network: the share of one worker
// (share_of), since each worker has its own table.
struct SessionLimits {
  Clock::duration idle_timeout{};
  Clock::duration handshake_timeout = DEFAULT_HANDSHAKE_TIMEOUT;
  TokenRate new_sessions{.per_second = 2000, .burst = 2000};
  TokenRate prefix_sessions{.per_second = 50, .burst = 100};
};

// One worker's share of the process's limits: the rates and bursts divided among `workers` (a
// burst of at least one session).
SessionLimits share_of(const SessionLimits& process, std::size_t workers);

// What a client's message may do when its client has no session yet.
enum class Opening : std::uint8_t {
  BelowCap,  // open a session only while the process is below its cap
  Evicting,  // open one, at the cap in place of the worker's oldest unconfirmed session
};

enum class SessionRefusal : std::uint8_t {
  Cap,         // the process holds its cap of sessions, none of this worker's to evict
  Failed,      // the session could not be made (its socket)
  PrefixCap,   // the client's network holds its cap of unconfirmed sessions
  Rate,        // the worker set up its share of new sessions for now
  PrefixRate,  // the client's network set up its share of new sessions for now
};

// The drop cause that counts a refusal.
stats::Drop drop_for(SessionRefusal refusal);

// The table's part of each session. A session type derives from it; the worker reads it only.
class SessionEntry {
 public:
  bool confirmed() const { return confirmed_; }
  Clock::time_point opened() const { return opened_; }

 private:
  template <typename>
  friend class SessionTable;

  Clock::time_point opened_{};
  // The worker's unconfirmed sessions in their order of opening, oldest first.
  SessionEntry* older_ = nullptr;
  SessionEntry* newer_ = nullptr;
  const ClientKey* key_ = nullptr;  // the table's own copy
  std::size_t prefix_slot_ = 0;
  bool confirmed_ = false;
};

// Sessions of type S by client address. S has a public `Clock::time_point last_active`, which
// the worker sets whenever traffic passes either way, and derives from SessionEntry. The worker
// calls confirm() with the type of each message that WireGuard sends on a session. Single-
// threaded: one table per worker.
//
// A session type that does not derive from SessionEntry is confirmed from its opening: such a
// table caps and expires by idle time alone, as the workers' tables did before confirmation.
template <typename S>
class SessionTable {
  static constexpr bool TRACKED = std::derived_from<S, SessionEntry>;

 public:
  using Refusal = SessionRefusal;

  SessionTable(SessionBudget& budget, const SessionLimits& limits,
               std::uint64_t hash_seed) requires TRACKED : budget_(budget),
                                                           limits_(limits),
                                                           prefix_rates_(PREFIX_BUCKETS),
                                                           sessions_(16, ClientKeyHash{hash_seed}) {
  }

  // Every session confirmed from its opening: the idle timeout alone ends it.
  SessionTable(SessionBudget& budget, Clock::duration idle_timeout,
               std::uint64_t hash_seed) requires(!TRACKED)
      : budget_(budget),
        limits_{.idle_timeout = idle_timeout, .handshake_timeout = idle_timeout},
        sessions_(16, ClientKeyHash{hash_seed}) {}

  SessionTable(const SessionTable&) = delete;
  SessionTable& operator=(const SessionTable&) = delete;
  ~SessionTable() {
    for (auto& [key, session] : sessions_) forget(*session);
  }

  S* find(const ClientKey& key) const {
    const auto found = sessions_.find(key);
    return found == sessions_.end() ? nullptr : found->second.get();
  }

  // A new unconfirmed session for `key`, made by `make` (returning a std::shared_ptr<S>, null on
  // failure), if the client's network and the worker are within their rates and the network
  // within its cap of unconfirmed sessions; then while the budget allows one more, or else, for
  // an Evicting opening, in place of the worker's oldest unconfirmed session, which is handed to
  // `on_evict` (taking a S&; it must not touch the table) before `make` runs, so that its socket
  // is closed first. Nothing is spent on a refused client but the look at its limits. The key
  // must not be in the table.
  template <typename Make, typename OnEvict>
  std::expected<S*, Refusal> open(const ClientKey& key, Clock::time_point now, Opening opening,
                                  Make&& make, OnEvict&& on_evict) requires TRACKED {
    const std::uint64_t hash = prefix_hash(key, budget_.seed());
    const std::size_t slot = budget_.prefix_slot(hash);
    TokenBucket& prefix_rate = prefix_rates_[(hash >> 32) & (PREFIX_BUCKETS - 1)];
    if (!prefix_rate.ready(now, limits_.prefix_sessions)) {
      return std::unexpected(Refusal::PrefixRate);
    }
    if (!total_rate_.ready(now, limits_.new_sessions)) return std::unexpected(Refusal::Rate);
    if (!budget_.try_hold_prefix(slot)) return std::unexpected(Refusal::PrefixCap);
    if (!budget_.try_acquire()) {
      // The evicted session's place in the budget goes to the newcomer directly, where another
      // worker cannot take it in between.
      if (opening != Opening::Evicting || oldest_ == nullptr) {
        budget_.release_prefix(slot);
        return std::unexpected(Refusal::Cap);
      }
      evict_oldest(on_evict);
    }
    prefix_rate.take();
    total_rate_.take();
    std::shared_ptr<S> session = make();
    if (!session) {
      budget_.release();
      budget_.release_prefix(slot);
      return std::unexpected(Refusal::Failed);
    }
    S* raw = session.get();
    const auto at = sessions_.emplace(key, std::move(session)).first;
    raw->last_active = now;
    SessionEntry& entry = *raw;
    entry.opened_ = now;
    entry.key_ = &at->first;
    entry.prefix_slot_ = slot;
    entry.confirmed_ = false;
    link_newest(entry);
    budget_.unconfirmed_opened();
    return raw;
  }

  // A session confirmed from its opening, while the budget allows one more.
  template <typename Make>
  std::expected<S*, Refusal> open(const ClientKey& key, Clock::time_point now,
                                  Make&& make) requires(!TRACKED) {
    if (!budget_.try_acquire()) return std::unexpected(Refusal::Cap);
    std::shared_ptr<S> session = make();
    if (!session) {
      budget_.release();
      return std::unexpected(Refusal::Failed);
    }
    session->last_active = now;
    S* raw = session.get();
    sessions_.emplace(key, std::move(session));
    return raw;
  }

  // WireGuard sent a message of `message_type` (its first byte) on `session`: a handshake
  // response or transport data, which only a peer that completed a handshake gets, confirms it.
  // One branch per message once confirmed.
  void confirm(S& session, std::uint8_t message_type) requires TRACKED {
    SessionEntry& entry = session;
    if (entry.confirmed_ || (message_type != 2 && message_type != 4)) return;
    unlink(entry);
    budget_.release_prefix(entry.prefix_slot_);
    budget_.unconfirmed_ended();
    entry.confirmed_ = true;
  }

  static bool confirmed(const S& session) {
    if constexpr (TRACKED) {
      return static_cast<const SessionEntry&>(session).confirmed_;
    } else {
      return true;
    }
  }

  // Removes the session of `key`, if any, and hands it to `on_close` (taking a S&).
  template <typename OnClose>
  bool close(const ClientKey& key, OnClose&& on_close) {
    const auto found = sessions_.find(key);
    if (found == sessions_.end()) return false;
    std::shared_ptr<S> session = std::move(found->second);
    sessions_.erase(found);
    forget(*session);
    on_close(*session);
    return true;
  }

  // Closes every session that has run out at `now`: an unconfirmed one the handshake timeout
  // after its opening, any one after the idle timeout without traffic. Returns how many. The
  // sessions keep their state for `on_close`: confirmed() tells which ran out how.
  template <typename OnClose>
  std::size_t expire(Clock::time_point now, OnClose&& on_close) {
    std::vector<std::shared_ptr<S>> ended;
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if (expired(*it->second, now)) {
        ended.push_back(std::move(it->second));
        it = sessions_.erase(it);
        forget(*ended.back());
      } else {
        ++it;
      }
    }
    for (auto& session : ended) on_close(*session);
    return ended.size();
  }

  template <typename OnClose>
  void close_all(OnClose&& on_close) {
    auto all = std::move(sessions_);
    sessions_.clear();
    for (auto& [key, session] : all) {
      forget(*session);
      on_close(*session);
    }
  }

  std::size_t size() const { return sessions_.size(); }
  std::size_t unconfirmed() const { return unconfirmed_; }
  Clock::duration idle_timeout() const { return limits_.idle_timeout; }
  Clock::duration handshake_timeout() const { return limits_.handshake_timeout; }

 private:
  // Per worker: the per-network rates in a fixed array, so that a flood of networks costs no
  // memory; networks that share a bucket share its rate.
  static constexpr std::size_t PREFIX_BUCKETS = 1 << 12;

  bool expired(const S& session, Clock::time_point now) const {
    if (now - session.last_active >= limits_.idle_timeout) return true;
    if constexpr (TRACKED) {
      const SessionEntry& entry = session;
      return !entry.confirmed_ && now - entry.opened_ >= limits_.handshake_timeout;
    }
    return false;
  }

  // The bookkeeping of a session that leaves the table, whichever way.
  void forget(S& session) {
    budget_.release();
    untrack(session);
  }

  // What an unconfirmed session holds besides its place in the budget.
  void untrack(S& session) {
    if constexpr (TRACKED) {
      SessionEntry& entry = session;
      if (!entry.confirmed_) {
        unlink(entry);
        budget_.release_prefix(entry.prefix_slot_);
        budget_.unconfirmed_ended();
      }
      entry.key_ = nullptr;
    }
  }

  // Removes the oldest unconfirmed session and hands it to `on_evict`; its place in the budget
  // stays taken, for the session that replaces it.
  template <typename OnEvict>
  void evict_oldest(OnEvict&& on_evict) {
    const auto found = sessions_.find(*oldest_->key_);
    std::shared_ptr<S> session = std::move(found->second);
    sessions_.erase(found);
    untrack(*session);
    budget_.count_eviction();
    on_evict(*session);
  }

  void link_newest(SessionEntry& entry) {
    entry.older_ = newest_;
    entry.newer_ = nullptr;
    (newest_ != nullptr ? newest_->newer_ : oldest_) = &entry;
    newest_ = &entry;
    ++unconfirmed_;
  }

  void unlink(SessionEntry& entry) {
    (entry.older_ != nullptr ? entry.older_->newer_ : oldest_) = entry.newer_;
    (entry.newer_ != nullptr ? entry.newer_->older_ : newest_) = entry.older_;
    entry.older_ = entry.newer_ = nullptr;
    --unconfirmed_;
  }

  SessionBudget& budget_;
  SessionLimits limits_;
  TokenBucket total_rate_;
  std::vector<TokenBucket> prefix_rates_;
  std::unordered_map<ClientKey, std::shared_ptr<S>, ClientKeyHash> sessions_;
  SessionEntry* oldest_ = nullptr;
  SessionEntry* newest_ = nullptr;
  std::size_t unconfirmed_ = 0;
};

}  // namespace quillon::server
