// SPDX-License-Identifier: MIT
// The session table on its own, with a clock the test moves: sessions are opened only within
// the process's budget, found by the client's exact address, expired after the idle timeout,
// and a client that moves to another address gets a session of its own.
#include "server/session_table.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace quillon::server {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;

struct FakeSession {
  explicit FakeSession(std::string name_in) : name(std::move(name_in)) {}
  Clock::time_point last_active;
  std::string name;
};

udp::endpoint address(const char* ip, std::uint16_t port) {
  return {asio::ip::make_address(ip), port};
}

class SessionTableTest : public ::testing::Test {
 protected:
  static constexpr auto IDLE = 180s;

  FakeSession* open(SessionTable<FakeSession>& table, const udp::endpoint& client) {
    const auto opened = table.open(key_of(client), now_, [&] {
      return std::make_shared<FakeSession>(client.address().to_string() + ":" +
                                           std::to_string(client.port()));
    });
    return opened ? *opened : nullptr;
  }

  std::vector<std::string> expire(SessionTable<FakeSession>& table) {
    std::vector<std::string> closed;
    table.expire(now_, [&](FakeSession& s) { closed.push_back(s.name); });
    return closed;
  }

  Clock::time_point now_ = Clock::time_point() + 1000h;
  SessionBudget budget_{3};
  SessionTable<FakeSession> table_{budget_, IDLE, 0x1234};
};

TEST_F(SessionTableTest, FindsASessionByTheClientsExactAddressOnly) {
  const auto client = address("192.0.2.1", 40000);
  FakeSession* session = open(table_, client);
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(table_.find(key_of(client)), session);
  EXPECT_EQ(table_.find(key_of(address("192.0.2.1", 40001))), nullptr) << "another port";
  EXPECT_EQ(table_.find(key_of(address("192.0.2.2", 40000))), nullptr) << "another address";
  // On a dual-stack socket an IPv4 client shows as an IPv4-mapped IPv6 address: a client of its
  // own, distinct from a plain IPv4 socket's client of the same numbers.
  EXPECT_EQ(table_.find(key_of(address("::ffff:192.0.2.1", 40000))), nullptr);
  udp::endpoint scoped = address("fe80::1", 40000);
  FakeSession* link_local = open(table_, scoped);
  ASSERT_NE(link_local, nullptr);
  reinterpret_cast<sockaddr_in6*>(scoped.data())->sin6_scope_id = 7;
  EXPECT_EQ(table_.find(key_of(scoped)), nullptr) << "another interface's fe80::1";
}

TEST_F(SessionTableTest, OpensNoMoreSessionsThanTheProcessBudgetAcrossTables) {
  // Two workers' tables share one budget of three.
  SessionTable<FakeSession> other{budget_, IDLE, 0x5678};
  EXPECT_NE(open(table_, address("192.0.2.1", 1)), nullptr);
  EXPECT_NE(open(other, address("192.0.2.2", 1)), nullptr);
  EXPECT_NE(open(table_, address("192.0.2.3", 1)), nullptr);
  EXPECT_EQ(budget_.open(), 3u);

  const auto refused = other.open(key_of(address("192.0.2.4", 1)), now_,
                                  [] { return std::make_shared<FakeSession>("x"); });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), SessionTable<FakeSession>::Refusal::Cap);
  EXPECT_EQ(other.size(), 1u);

  // A session that closes makes room for the next client, whichever worker it comes to.
  EXPECT_TRUE(table_.close(key_of(address("192.0.2.1", 1)), [](FakeSession&) {}));
  EXPECT_NE(open(other, address("192.0.2.4", 1)), nullptr);
  EXPECT_EQ(budget_.open(), 3u);
}

TEST_F(SessionTableTest, ASessionThatCannotBeMadeGivesItsPlaceInTheBudgetBack) {
  const auto failed = table_.open(key_of(address("192.0.2.1", 1)), now_,
                                  [] { return std::shared_ptr<FakeSession>(); });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), SessionTable<FakeSession>::Refusal::Failed);
  EXPECT_EQ(budget_.open(), 0u);
  EXPECT_EQ(table_.size(), 0u);
}

TEST_F(SessionTableTest, ExpiresASessionOnceItHasBeenIdleForTheTimeoutAndNotBefore) {
  FakeSession* quiet = open(table_, address("192.0.2.1", 1));
  FakeSession* busy = open(table_, address("192.0.2.2", 1));
  ASSERT_NE(quiet, nullptr);
  ASSERT_NE(busy, nullptr);

  now_ += IDLE - 1s;
  busy->last_active = now_;  // traffic either way
  EXPECT_TRUE(expire(table_).empty());

  now_ += 1s;  // the quiet one has now been idle exactly the timeout
  EXPECT_EQ(expire(table_), std::vector<std::string>{"192.0.2.1:1"});
  EXPECT_EQ(table_.find(key_of(address("192.0.2.1", 1))), nullptr);
  EXPECT_EQ(budget_.open(), 1u);

  now_ += IDLE;
  EXPECT_EQ(expire(table_), std::vector<std::string>{"192.0.2.2:1"});
  EXPECT_EQ(budget_.open(), 0u);
}

TEST_F(SessionTableTest, AClientThatMovesGetsANewSessionAndItsOldOneExpires) {
  const auto before = address("198.51.100.7", 50000);
  const auto after = address("198.51.100.7", 50001);  // its NAT picked another port
  FakeSession* first = open(table_, before);
  now_ += 60s;
  FakeSession* second = table_.find(key_of(after));
  EXPECT_EQ(second, nullptr);
  second = open(table_, after);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
  EXPECT_EQ(table_.size(), 2u);

  // The new address carries the traffic from now on; the old session runs out.
  now_ += IDLE - 60s;
  second->last_active = now_;
  EXPECT_EQ(expire(table_), std::vector<std::string>{"198.51.100.7:50000"});
  EXPECT_EQ(table_.find(key_of(after)), second);
}

TEST_F(SessionTableTest, ClosingEverythingEmptiesTheBudget) {
  open(table_, address("192.0.2.1", 1));
  open(table_, address("192.0.2.2", 1));
  int closed = 0;
  table_.close_all([&](FakeSession&) { ++closed; });
  EXPECT_EQ(closed, 2);
  EXPECT_EQ(table_.size(), 0u);
  EXPECT_EQ(budget_.open(), 0u);
}

TEST(ClientKeyHash, DependsOnTheSeed) {
  const auto key = key_of(address("192.0.2.1", 1));
  // Two seeds agreeing on a dozen different addresses would mean the seed is not mixed in.
  int equal = 0;
  for (std::uint16_t port = 1; port <= 12; ++port) {
    const auto k = key_of(address("192.0.2.1", port));
    equal += ClientKeyHash{1}(k) == ClientKeyHash{2}(k);
  }
  EXPECT_LT(equal, 12);
  EXPECT_EQ(ClientKeyHash{1}(key), ClientKeyHash{1}(key));
}

}  // namespace
}  // namespace quillon::server
