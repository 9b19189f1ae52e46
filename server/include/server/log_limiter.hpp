// SPDX-License-Identifier: MIT
// Log lines that a flood cannot multiply. A line per session opened or closed tells an operator
// who came and went; under a flood of new clients the same lines would drown the log, and the
// journal's own rate limit would then cut them, with the lines that matter among them. So the
// session lines of the whole process pass at most so many per interval, and an interval in which
// some were held back ends with one line of its totals. Warnings (the session cap reached,
// sessions evicted, clients refused) come at most once per interval, with how often they
// occurred meanwhile. Both take the time from their caller and are safe on any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <string>

namespace quillon::server {

class SessionLogLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::size_t DEFAULT_LINES = 20;
  static constexpr std::chrono::seconds DEFAULT_INTERVAL{10};

  enum class Event : std::uint8_t { Opened, Closed, Evicted };

  struct Verdict {
    bool log_line = false;               // log this event's own line
    std::optional<std::string> summary;  // first, the totals of an interval that has ended
  };

  explicit SessionLogLimiter(std::size_t lines = DEFAULT_LINES,
                             Clock::duration interval = DEFAULT_INTERVAL)
      : lines_(lines), interval_(interval) {}

  // Counts `event` at `now`.
  Verdict note(Event event, Clock::time_point now);
  // For a periodic tick, so that a summary does not wait for the next event: the totals of an
  // interval that has ended by `now` with lines held back, once.
  std::optional<std::string> flush(Clock::time_point now);

 private:
  struct Totals {
    std::uint64_t opened = 0;
    std::uint64_t closed = 0;
    std::uint64_t evicted = 0;
    std::size_t logged = 0;
    std::uint64_t held = 0;
  };

  // Ends the current interval if it is over at `now`: its summary, when lines were held back.
  std::optional<std::string> roll(Clock::time_point now);

  const std::size_t lines_;
  const Clock::duration interval_;
  std::mutex mutex_;
  Clock::time_point started_{};
  bool running_ = false;
  Totals totals_;
};

// A warning that is logged at most once per interval.
class WarningGate {
 public:
  using Clock = std::chrono::steady_clock;

  explicit WarningGate(Clock::duration interval) : interval_(interval) {}

  // Counts one occurrence at `now`: when the warning is due, the occurrences since the last one,
  // this one included.
  std::optional<std::uint64_t> occurred(Clock::time_point now);

 private:
  const Clock::duration interval_;
  std::atomic<Clock::rep> next_{std::numeric_limits<Clock::rep>::min()};
  std::atomic<std::uint64_t> pending_{0};
};

}  // namespace quillon::server
