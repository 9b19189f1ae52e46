// SPDX-License-Identifier: MIT
#include "server/key_resolver.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <optional>
#include <utility>

#include "platform/address.hpp"
#include "platform/asio_compat.hpp"
#include "platform/log.hpp"
#include "platform/redaction.hpp"
#include "worker.hpp"

namespace quillon::server {

// Holds a session's answers until the public key of its client is found, then disguises and
// delivers them. hold queues the answer and the lookup, and starts run_lookups unless it is
// running; that reads the interface's peers once per round and passes each open session to
// resolve. A failed lookup drops what was held and is tried again only when an answer arrives
// after its retry time, the wait doubling from KEY_RETRY_FIRST up to KEY_RETRY_MAX.
Clock::duration next_retry_wait(Clock::duration last) {
  if (last == Clock::duration::zero()) return KEY_RETRY_FIRST;
  return std::min<Clock::duration>(2 * last, KEY_RETRY_MAX);
}

KeyResolver::KeyResolver(const asio::any_io_executor& executor, Settings settings,
                         stats::TrafficCounters& counters)
    : settings_(std::move(settings)), counters_(counters), gap_(executor) {}

void KeyResolver::hold(const std::shared_ptr<KeyLookup>& lookup,
                       std::span<const std::uint8_t> answer, stats::TrafficSnapshot& tally) {
  KeyLookup& l = *lookup;
  if (l.state_ == KeyLookup::State::Failed) {
    if (settings_.now() < l.retry_at_) {
      tally.dropped(stats::Drop::KeyLookup);
      return;
    }
    l.state_ = KeyLookup::State::Unknown;
  }
  // A full queue refuses the new answer and keeps the older ones, but a lookup can still start
  // below.
  if (l.held_.size() >= HELD_MAX) {
    tally.dropped(stats::Drop::KeyLookup);
  } else {
    l.held_.emplace_back(answer.begin(), answer.end());
  }
  // A lookup in state Looking is already in waiting_ or in the current round, so it is not queued
  // twice. After stop, answers are still held but start nothing.
  if (l.state_ != KeyLookup::State::Unknown || stopped_) return;
  l.state_ = KeyLookup::State::Looking;
  waiting_.push_back(lookup);
  if (!running_) {
    running_ = true;
    asio::co_spawn(gap_.get_executor(), run_lookups(),
                   asio::bind_cancellation_slot(cancel_.slot(), asio::detached));
  }
}

void KeyResolver::stop() {
  // Set before the wake-ups, since run_lookups tests it after each wait to tell a stop from an
  // ordinary completion.
  stopped_ = true;
  gap_.cancel();
  if (running_) cancel_.emit(asio::cancellation_type::terminal);
}

// One reading of the interface answers every session that waits when it starts; sessions that
// begin to wait meanwhile are answered by the next.
asio::awaitable<void> KeyResolver::run_lookups() {
  while (!waiting_.empty() && !stopped_) {
    // The gap runs from the start of one reading to the start of the next, so a slow reading uses
    // up part or all of it.
    if (const auto since = settings_.now() - last_reading_; since < LOOKUP_GAP) {
      gap_.expires_after(LOOKUP_GAP - since);
      co_await gap_.async_wait(net::use_nothrow);
      if (stopped_) break;
    }
    last_reading_ = settings_.now();
    // Emptied before the reading suspends, so that lookups queued meanwhile land in a fresh list
    // and get a reading of their own.
    auto round = std::exchange(waiting_, {});
    const auto peers =
        co_await settings_.read_peers(settings_.socket_dir, settings_.interface, LOOKUP_DEADLINE);
    if (stopped_) break;
    for (auto& waiting : round) {
      // The list does not keep sessions alive: one that has gone or closed during the reading is
      // skipped.
      if (auto lookup = waiting.lock(); lookup && !lookup->closed_) resolve(*lookup, peers);
    }
  }
  // Nothing suspends between the loop's last test and this line, so a later hold sees false and
  // starts a new run.
  running_ = false;
}

void KeyResolver::resolve(KeyLookup& l,
                          const std::expected<std::vector<wg::Peer>, std::string>& peers) {
  stats::TrafficSnapshot tally;
  std::optional<WireGuardKey> key;
  std::string reason;
  // A failed reading and a reading without a matching endpoint are handled alike; only the logged
  // reason differs.
  if (!peers) {
    reason = peers.error();
  } else {
    key = wg::key_for_endpoint(*peers, l.local_);
    if (!key) reason = fmt::format("no peer has the endpoint {}", net::format_endpoint(l.local_));
  }
  if (!key) {
    l.state_ = KeyLookup::State::Failed;
    ++l.failures_;
    l.retry_wait_ = next_retry_wait(l.retry_wait_);
    l.retry_at_ = settings_.now() + l.retry_wait_;
    tally.dropped(stats::Drop::KeyLookup, l.held_.size());
    l.held_ = {};
    // A first miss is told as it is, since the next lookup usually finds the key; a miss that
    // repeats is a warning, once per session.
    if (l.failures_ == 1) {
      LOG_INFO(LOG_TARGET,
               "Cannot find the public key of the client at {}/UDP on WireGuard interface {} "
               "yet: {}; looking again",
               log::Redacted{as_shown(l.client_)}, settings_.interface, reason);
    } else if (!l.warned_) {
      l.warned_ = true;
      LOG_WARN(LOG_TARGET,
               "Cannot find the public key of the client at {}/UDP on WireGuard interface {}: "
               "{}; its answers are dropped",
               log::Redacted{as_shown(l.client_)}, settings_.interface, reason);
    }
    counters_.add(tally);
    return;
  }
  if (l.failures_ > 0) {
    LOG_INFO(LOG_TARGET,
             "Found the public key of the client at {}/UDP on WireGuard interface {} after {} "
             "failed lookup{}; its answers go out again",
             log::Redacted{as_shown(l.client_)}, settings_.interface, l.failures_,
             l.failures_ == 1 ? "" : "s");
  }
  l.state_ = KeyLookup::State::Known;
  l.failures_ = 0;
  l.disguise_ = std::make_unique<lwo::Obfuscation>(LwoVersion::V1, *key, settings_.random,
                                                   "lwo v1 to client");
  // v1 never changes a datagram's length: each answer is disguised where it is held.
  std::size_t kept = 0;
  // Closes the gaps left by answers that could not be disguised, keeping their order: if the
  // second of three fails, the third moves to index 1 and kept ends at 2.
  for (auto& answer : l.held_) {
    if (!l.disguise_->apply(answer, answer.size())) {
      tally.dropped(stats::Drop::RandomSource);
      continue;
    }
    // The test avoids moving a vector onto itself, which could lose its contents.
    if (&answer != &l.held_[kept]) l.held_[kept] = std::move(answer);
    ++kept;
  }
  l.held_.resize(kept);
  counters_.add(tally);
  if (!l.held_.empty()) l.deliver_(l.held_);
  l.held_ = {};
}

}  // namespace quillon::server
