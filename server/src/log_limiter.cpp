// SPDX-License-Identifier: MIT
#include "server/log_limiter.hpp"

#include <fmt/format.h>

#include <utility>

namespace quillon::server {

// Bounds how much is logged per interval. SessionLogLimiter grants the first events of an interval
// a line each and counts the rest, then sums the interval up once a later call finds it over;
// WarningGate lets one warning through per interval, with atomics instead of a lock. roll() does
// not lock, so its callers hold mutex_.
std::optional<std::string> SessionLogLimiter::roll(Clock::time_point now) {
  if (!running_ || now - started_ < interval_) return std::nullopt;
  running_ = false;
  const Totals ended = std::exchange(totals_, {});
  if (ended.held == 0) return std::nullopt;
  return fmt::format("{} sessions opened, {} closed, {} evicted in the last {} s", ended.opened,
                     ended.closed, ended.evicted,
                     std::chrono::duration_cast<std::chrono::seconds>(interval_).count());
}

SessionLogLimiter::Verdict SessionLogLimiter::note(Event event, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  Verdict verdict;
  // Rolled before the event is counted, so an event that finds the interval over starts the next
  // one.
  verdict.summary = roll(now);
  if (!running_) {
    running_ = true;
    started_ = now;
  }
  switch (event) {
    case Event::Opened:
      ++totals_.opened;
      break;
    case Event::Closed:
      ++totals_.closed;
      break;
    case Event::Evicted:
      ++totals_.evicted;
      break;
  }
  // With lines_ at 2, five events give two lines and three held, and the summary covers all five.
  if (totals_.logged < lines_) {
    ++totals_.logged;
    verdict.log_line = true;
  } else {
    ++totals_.held;
  }
  return verdict;
}

std::optional<std::string> SessionLogLimiter::flush(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  return roll(now);
}

std::optional<std::uint64_t> WarningGate::occurred(Clock::time_point now) {
  // Counted before the time is checked, so the next warning let through also reports the calls
  // held back.
  pending_.fetch_add(1, std::memory_order_relaxed);
  const Clock::rep at = now.time_since_epoch().count();
  Clock::rep next = next_.load(std::memory_order_relaxed);
  if (at < next) return std::nullopt;
  // Of the threads that find the warning due, the one that moves the next time on logs it.
  if (!next_.compare_exchange_strong(next, at + interval_.count(), std::memory_order_relaxed)) {
    return std::nullopt;
  }
  return pending_.exchange(0, std::memory_order_relaxed);
}

}  // namespace quillon::server
