// SPDX-License-Identifier: MIT
// The sessions of one worker, found by the client's transport address, and the session budget of
// the whole process that caps them.
#pragma once

#include <sys/socket.h>

#include <array>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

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

// The sessions of the whole process, shared by every worker's table: a session is opened only
// while fewer than the cap are open. One relaxed atomic, touched when a session opens or closes,
// never per datagram.
class SessionBudget {
 public:
  explicit SessionBudget(std::size_t cap) : cap_(cap) {}
  SessionBudget(const SessionBudget&) = delete;
  SessionBudget& operator=(const SessionBudget&) = delete;

  bool try_acquire() {
    std::size_t open = open_.load(std::memory_order_relaxed);
    do {
      if (open >= cap_) return false;
    } while (!open_.compare_exchange_weak(open, open + 1, std::memory_order_relaxed));
    return true;
  }
  void release() { open_.fetch_sub(1, std::memory_order_relaxed); }

  std::size_t open() const { return open_.load(std::memory_order_relaxed); }
  std::size_t cap() const { return cap_; }

 private:
  std::atomic<std::size_t> open_{0};
  std::size_t cap_;
};

// Sessions of type S by client address. S has a public `Clock::time_point last_active`, which
// the worker sets whenever traffic passes either way; a session whose last activity is at least
// the idle timeout ago is closed on the next expiry sweep. Single-threaded: one table per
// worker.
template <typename S>
class SessionTable {
 public:
  SessionTable(SessionBudget& budget, Clock::duration idle_timeout, std::uint64_t hash_seed)
      : budget_(budget), idle_timeout_(idle_timeout), sessions_(16, ClientKeyHash{hash_seed}) {}
  SessionTable(const SessionTable&) = delete;
  SessionTable& operator=(const SessionTable&) = delete;
  ~SessionTable() {
    for (std::size_t i = 0; i < sessions_.size(); ++i) budget_.release();
  }

  S* find(const ClientKey& key) const {
    const auto found = sessions_.find(key);
    return found == sessions_.end() ? nullptr : found->second.get();
  }

  enum class Refusal { Cap, Failed };

  // A new session for `key`, made by `make` (returning a std::shared_ptr<S>, null on failure)
  // only while the budget allows one more. The key must not be in the table.
  template <typename Make>
  std::expected<S*, Refusal> open(const ClientKey& key, Clock::time_point now, Make&& make) {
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

  // Removes the session of `key`, if any, and hands it to `on_close` (taking a S&).
  template <typename OnClose>
  bool close(const ClientKey& key, OnClose&& on_close) {
    const auto found = sessions_.find(key);
    if (found == sessions_.end()) return false;
    std::shared_ptr<S> session = std::move(found->second);
    sessions_.erase(found);
    budget_.release();
    on_close(*session);
    return true;
  }

  // Closes every session idle for at least the idle timeout at `now`; returns how many.
  template <typename OnClose>
  std::size_t expire(Clock::time_point now, OnClose&& on_close) {
    std::vector<std::shared_ptr<S>> idle;
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if (now - it->second->last_active >= idle_timeout_) {
        idle.push_back(std::move(it->second));
        it = sessions_.erase(it);
        budget_.release();
      } else {
        ++it;
      }
    }
    for (auto& session : idle) on_close(*session);
    return idle.size();
  }

  template <typename OnClose>
  void close_all(OnClose&& on_close) {
    auto all = std::move(sessions_);
    sessions_.clear();
    for (auto& [key, session] : all) {
      budget_.release();
      on_close(*session);
    }
  }

  std::size_t size() const { return sessions_.size(); }
  Clock::duration idle_timeout() const { return idle_timeout_; }

 private:
  SessionBudget& budget_;
  Clock::duration idle_timeout_;
  std::unordered_map<ClientKey, std::shared_ptr<S>, ClientKeyHash> sessions_;
};

}  // namespace quillon::server
