// SPDX-License-Identifier: MIT
// Session lines under a flood, with a clock the test moves: at most the limit per interval, one
// summary for an interval whose lines were held back, and totals that add up to what happened.
#include "server/log_limiter.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace quillon::server {
namespace {

using namespace std::chrono_literals;
using Event = SessionLogLimiter::Event;
using Clock = SessionLogLimiter::Clock;

struct Totals {
  std::uint64_t opened = 0;
  std::uint64_t closed = 0;
  std::uint64_t evicted = 0;
};

// What a log shows: the event lines and the summaries, with the totals each summary gives.
struct Log {
  std::uint64_t lines = 0;
  std::vector<std::string> summaries;
  Totals summed;

  void take(const std::optional<std::string>& summary) {
    if (!summary) return;
    summaries.push_back(*summary);
    static const std::regex FORMAT(
        R"((\d+) sessions opened, (\d+) closed, (\d+) evicted in the last 10 s)");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(*summary, match, FORMAT)) << *summary;
    summed.opened += std::stoull(match[1]);
    summed.closed += std::stoull(match[2]);
    summed.evicted += std::stoull(match[3]);
  }
};

TEST(SessionLogLimiter, ABurstOfTenThousandGivesTheLimitOfLinesAndOneSummary) {
  SessionLogLimiter limiter(20, 10s);
  Log log;
  auto now = Clock::time_point() + 1h;
  // 10,000 connect and close cycles within a second; a fifth of the closes are evictions.
  Totals happened;
  for (int i = 0; i < 10000; ++i) {
    now += 50us;
    const Event event = i % 2 == 0 ? Event::Opened : (i % 10 == 1 ? Event::Evicted : Event::Closed);
    const auto verdict = limiter.note(event, now);
    log.lines += verdict.log_line;
    log.take(verdict.summary);
    happened.opened += event == Event::Opened;
    happened.closed += event == Event::Closed;
    happened.evicted += event == Event::Evicted;
  }
  EXPECT_EQ(log.lines, 20u);
  EXPECT_TRUE(log.summaries.empty()) << "the interval has not ended";
  EXPECT_FALSE(limiter.flush(now + 9s).has_value());
  log.take(limiter.flush(now + 10s));
  ASSERT_EQ(log.summaries.size(), 1u);
  EXPECT_EQ(log.summaries.front(),
            "5000 sessions opened, 4000 closed, 1000 evicted in the last 10 s");
  EXPECT_FALSE(limiter.flush(now + 11s).has_value()) << "told once";
  EXPECT_EQ(log.summed.opened, happened.opened);
  EXPECT_EQ(log.summed.closed, happened.closed);
  EXPECT_EQ(log.summed.evicted, happened.evicted);
}

TEST(SessionLogLimiter, AnEventAfterTheIntervalBringsItsSummaryAndANewAllowance) {
  SessionLogLimiter limiter(2, 10s);
  auto now = Clock::time_point() + 1h;
  EXPECT_TRUE(limiter.note(Event::Opened, now).log_line);
  EXPECT_TRUE(limiter.note(Event::Opened, now).log_line);
  EXPECT_FALSE(limiter.note(Event::Closed, now + 9s).log_line);
  const auto next = limiter.note(Event::Closed, now + 10s);
  EXPECT_TRUE(next.log_line);
  EXPECT_EQ(next.summary, "2 sessions opened, 1 closed, 0 evicted in the last 10 s");
}

TEST(SessionLogLimiter, AQuietIntervalEndsWithoutASummary) {
  SessionLogLimiter limiter(3, 10s);
  auto now = Clock::time_point() + 1h;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter.note(Event::Opened, now).log_line);
  EXPECT_FALSE(limiter.flush(now + 10s).has_value());
  const auto later = limiter.note(Event::Closed, now + 30s);
  EXPECT_TRUE(later.log_line);
  EXPECT_FALSE(later.summary.has_value());
}

// Workers on their threads share the limiter: the lines stay within the limit per interval and
// the totals add up.
TEST(SessionLogLimiter, ThreadsTogetherStayWithinTheLimit) {
  SessionLogLimiter limiter(20, 10s);
  const auto start = Clock::time_point() + 1h;
  constexpr int THREADS = 4;
  constexpr int EVENTS = 5000;  // each, spread over 25 s of the test's clock
  std::atomic<std::uint64_t> lines{0};
  std::mutex mutex;
  Log log;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < EVENTS; ++i) {
        const auto verdict = limiter.note(Event::Opened, start + i * 5ms);
        lines += verdict.log_line;
        std::lock_guard lock(mutex);
        log.take(verdict.summary);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  log.take(limiter.flush(start + 1h));
  // An interval ends 10 s after its first event, whichever thread's clock that came from: over
  // 25 s there are three at most (from 0, 10 and 20 s or later).
  EXPECT_LE(lines.load(), 20u * 3);
  EXPECT_GE(lines.load(), 20u * 2);
  EXPECT_LE(log.summaries.size(), 3u);
  EXPECT_EQ(log.summed.opened, static_cast<std::uint64_t>(THREADS) * EVENTS);
}

TEST(WarningGate, WarnsOncePerIntervalWithTheCountSinceTheLastWarning) {
  WarningGate gate(10s);
  auto now = Clock::time_point() + 1h;
  EXPECT_EQ(gate.occurred(now), 1u);
  for (int i = 0; i < 99; ++i) EXPECT_FALSE(gate.occurred(now + 9s).has_value());
  EXPECT_EQ(gate.occurred(now + 10s), 100u);
  EXPECT_FALSE(gate.occurred(now + 19s).has_value());
  EXPECT_EQ(gate.occurred(now + 60s), 2u);
}

}  // namespace
}  // namespace quillon::server
