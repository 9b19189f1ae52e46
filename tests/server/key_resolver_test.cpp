// SPDX-License-Identifier: MIT
// The lookup of the clients' keys (LWO v1 by interface) on a runtime of the test's own, with a
// clock that the test moves and a reading of the interface that answers when the test lets it:
// what is held while a reading runs, who a reading answers, and how long the waits after misses
// are.
#include "server/key_resolver.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <map>

#include "platform/asio_compat.hpp"
#include "support/fixtures.hpp"
#include "support/server.hpp"

namespace quillon::test::server_side {
namespace {

using server::Clock;
using server::KeyLookup;
using server::KeyResolver;
using stats::Drop;

TEST(NextRetryWait, StartsAtATenthOfASecondAndDoublesUpToFiveSeconds) {
  const struct {
    std::chrono::milliseconds last;
    std::chrono::milliseconds next;
  } cases[] = {{0ms, 100ms},     {100ms, 200ms},   {200ms, 400ms},   {400ms, 800ms},
               {1600ms, 3200ms}, {3200ms, 5000ms}, {5000ms, 5000ms}, {4000ms, 5000ms}};
  for (const auto& c : cases) {
    EXPECT_EQ(server::next_retry_wait(c.last), Clock::duration(c.next)) << c.last.count() << " ms";
  }
}

// The interface as the stand-in reading finds it, and the test's hold on the reading.
struct FakeInterface {
  std::vector<server::wg::Peer> peers;
  int readings = 0;
  // While set, a reading waits until the test cancels it: an interface that answers late.
  asio::steady_timer* gate = nullptr;
};
FakeInterface fake_interface;

asio::awaitable<std::expected<std::vector<server::wg::Peer>, std::string>> read_fake(
    std::string, std::string, std::chrono::milliseconds) {
  ++fake_interface.readings;
  if (fake_interface.gate != nullptr) co_await fake_interface.gate->async_wait(net::use_nothrow);
  co_return fake_interface.peers;
}

Clock::time_point fake_time = Clock::time_point{} + std::chrono::hours(1);
Clock::time_point fake_now() {
  return fake_time;
}

class KeyResolution : public ::testing::Test {
 protected:
  void SetUp() override { fake_interface = {}; }
  void TearDown() override { fake_interface = {}; }

  // A session whose socket has port `port`; what it is given to send goes to delivered_.
  std::shared_ptr<KeyLookup> session(std::uint16_t port) {
    return std::make_shared<KeyLookup>(loopback_endpoint(40000), loopback_endpoint(port),
                                       [this, port](std::span<std::vector<std::uint8_t>> answers) {
                                         for (const auto& answer : answers)
                                           delivered_[port].push_back(answer);
                                       });
  }
  static server::wg::Peer peer_at(std::uint16_t port, const WireGuardKey& key = CLIENT_KEY) {
    return {key, loopback_endpoint(port)};
  }
  // Runs what is ready on the runtime.
  void run() {
    io_.restart();
    io_.poll();
  }
  std::uint64_t dropped() const { return counters_.snapshot().drops_of(Drop::KeyLookup); }

  asio::io_context io_;
  stats::TrafficCounters counters_;
  KeyResolver resolver_{io_.get_executor(),
                        {.socket_dir = "/nowhere",
                         .interface = "wgfake",
                         .random = known_random,
                         .now = fake_now,
                         .read_peers = read_fake},
                        counters_};
  std::map<std::uint16_t, std::vector<Bytes>> delivered_;
  stats::TrafficSnapshot tally_;
};

TEST_F(KeyResolution, HoldsAtMostFourAnswersWhileTheInterfaceAnswersLateThenSendsThemDisguised) {
  asio::steady_timer gate(io_, Clock::time_point::max());
  fake_interface.gate = &gate;
  const auto lookup = session(50001);
  std::vector<Bytes> answers;
  for (std::uint8_t i = 0; i < 10; ++i) {
    answers.push_back(wireguard_message(4, 32, i));
    resolver_.hold(lookup, answers.back(), tally_);
    run();
  }
  EXPECT_EQ(fake_interface.readings, 1);
  EXPECT_EQ(tally_.drops_of(Drop::KeyLookup), 6u) << "four held, the rest dropped";
  EXPECT_TRUE(delivered_.empty());
  EXPECT_EQ(lookup->disguise(), nullptr);

  fake_interface.peers = {peer_at(1), peer_at(50001)};
  gate.cancel();
  run();
  ASSERT_NE(lookup->disguise(), nullptr);
  std::vector<Bytes> expected;
  for (std::size_t i = 0; i < server::HELD_MAX; ++i) {
    expected.push_back(v1_wire(answers[i], CLIENT_KEY, RANDOM_BYTE));
  }
  EXPECT_EQ(delivered_[50001], expected);
  EXPECT_EQ(dropped(), 0u);
}

TEST_F(KeyResolution, OneReadingAnswersEverySessionWaitingWhenItStartsAndNoneThatClosed) {
  asio::steady_timer gate(io_, Clock::time_point::max());
  fake_interface.gate = &gate;
  const auto first = session(50001);
  const auto second = session(50002);
  const auto closing = session(50003);
  resolver_.hold(first, wireguard_message(4, 32, 1), tally_);
  resolver_.hold(second, wireguard_message(4, 32, 2), tally_);
  resolver_.hold(closing, wireguard_message(4, 32, 3), tally_);
  run();
  // A session that starts waiting while the reading runs is left to the next one.
  const auto late = session(50004);
  resolver_.hold(late, wireguard_message(4, 32, 4), tally_);
  closing->close();
  fake_interface.peers = {peer_at(50001), peer_at(50002), peer_at(50003), peer_at(50004)};
  fake_interface.gate = nullptr;
  const auto answered = std::chrono::steady_clock::now();
  gate.cancel();
  run();
  EXPECT_EQ(fake_interface.readings, 1);
  EXPECT_EQ(delivered_[50001],
            std::vector<Bytes>{v1_wire(wireguard_message(4, 32, 1), CLIENT_KEY, RANDOM_BYTE)});
  EXPECT_EQ(delivered_[50002].size(), 1u);
  EXPECT_FALSE(delivered_.contains(50003));
  EXPECT_FALSE(delivered_.contains(50004));

  // The next reading comes no sooner than LOOKUP_GAP after the first (the resolver's clock has
  // not moved meanwhile, so the whole gap is waited).
  io_.restart();
  while (fake_interface.readings < 2 && io_.run_one_for(2s) > 0) {
  }
  EXPECT_EQ(fake_interface.readings, 2);
  EXPECT_GE(std::chrono::steady_clock::now() - answered, server::LOOKUP_GAP);
  run();
  EXPECT_EQ(delivered_[50004].size(), 1u);
}

TEST_F(KeyResolution, AfterEachMissInARowDropsTheAnswersForAWaitTwiceAsLongUpToFiveSeconds) {
  const auto lookup = session(50001);
  int readings = 0;
  std::uint64_t answers = 0;
  const auto answer = [&] {
    resolver_.hold(lookup, wireguard_message(4, 32), tally_);
    ++answers;
    run();
  };
  answer();  // the first miss
  ASSERT_EQ(fake_interface.readings, ++readings);
  for (const auto wait : {100ms, 200ms, 400ms, 800ms, 1600ms, 3200ms, 5000ms, 5000ms}) {
    SCOPED_TRACE(wait.count());
    fake_time += wait - 1ms;
    answer();
    EXPECT_EQ(fake_interface.readings, readings) << "an answer within the wait is dropped";
    fake_time += 1ms;
    answer();
    EXPECT_EQ(fake_interface.readings, ++readings) << "the next answer is looked up again";
  }
  // Every answer was dropped: within a wait at once, else when its reading missed.
  EXPECT_EQ(tally_.drops_of(Drop::KeyLookup) + dropped(), answers);
  EXPECT_TRUE(delivered_.empty());

  // The peer shows up: the next answer after the wait goes out, and the misses end.
  fake_interface.peers = {peer_at(50001)};
  fake_time += 5000ms;
  answer();
  EXPECT_EQ(delivered_[50001].size(), 1u);
}

}  // namespace
}  // namespace quillon::test::server_side
