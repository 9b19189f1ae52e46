// SPDX-License-Identifier: MIT
// The session table on its own, with a clock the test moves: sessions are opened only within
// the process's budget, found by the client's exact address, and held cheaply until WireGuard
// answers them: an unconfirmed session lives the handshake timeout from its opening whatever the
// client sends, is the first to go for a newcomer at the cap, and counts against its network's
// cap and rates; a confirmed one lives to the idle timeout and is never evicted.
#include "server/session_table.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace quillon::server {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;
using Refusal = SessionRefusal;

struct FakeSession : SessionEntry {
  explicit FakeSession(std::string name_in) : name(std::move(name_in)) {}
  Clock::time_point last_active;
  std::string name;
};

udp::endpoint address(const char* ip, std::uint16_t port = 1) {
  return {asio::ip::make_address(ip), port};
}

std::string name_of(const udp::endpoint& client) {
  return client.address().to_string() + ":" + std::to_string(client.port());
}

// Rates that never refuse, for the tests of everything else.
constexpr SessionLimits UNLIMITED_RATES{.idle_timeout = 180s,
                                        .handshake_timeout = 10s,
                                        .new_sessions = {1e9, 1e9},
                                        .prefix_sessions = {1e9, 1e9}};

class SessionTableTest : public ::testing::Test {
 protected:
  using Table = SessionTable<FakeSession>;
  static constexpr auto IDLE = 180s;
  static constexpr auto HANDSHAKE = 10s;

  std::expected<FakeSession*, Refusal> try_open(Table& table, const udp::endpoint& client,
                                                Opening opening = Opening::Evicting) {
    return table.open(
        key_of(client), now_, opening,
        [&] { return std::make_shared<FakeSession>(name_of(client)); },
        [&](FakeSession& s) { evicted_.push_back(s.name); });
  }
  FakeSession* open(Table& table, const udp::endpoint& client) {
    const auto opened = try_open(table, client);
    return opened ? *opened : nullptr;
  }
  // Opens a session and has WireGuard answer it with transport data.
  FakeSession* open_confirmed(Table& table, const udp::endpoint& client) {
    FakeSession* session = open(table, client);
    if (session != nullptr) table.confirm(*session, 4);
    return session;
  }

  std::vector<std::string> expire(Table& table) {
    std::vector<std::string> closed;
    table.expire(now_, [&](FakeSession& s) { closed.push_back(s.name); });
    return closed;
  }

  Clock::time_point now_ = Clock::time_point() + 1000h;
  SessionBudget budget_{3, 2, 0x1234};
  Table table_{budget_, UNLIMITED_RATES, 0x1234};
  std::vector<std::string> evicted_;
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

TEST_F(SessionTableTest, OnlyAResponseOrTransportDataFromWireguardConfirmsASession) {
  struct Case {
    std::uint8_t type;
    bool confirms;
  };
  // A cookie reply is what WireGuard sends anyone under load, before any handshake.
  const Case cases[] = {{1, false}, {2, true}, {3, false}, {4, true}, {0, false}, {5, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << int(c.type));
    SessionBudget budget(8, 8, 1);
    Table table(budget, UNLIMITED_RATES, 1);
    FakeSession* session = open(table, address("192.0.2.1"));
    ASSERT_NE(session, nullptr);
    EXPECT_FALSE(session->confirmed());
    EXPECT_EQ(budget.unconfirmed(), 1u);
    table.confirm(*session, c.type);
    EXPECT_EQ(session->confirmed(), c.confirms);
    EXPECT_EQ(Table::confirmed(*session), c.confirms);
    EXPECT_EQ(table.unconfirmed(), c.confirms ? 0u : 1u);
    EXPECT_EQ(budget.unconfirmed(), c.confirms ? 0u : 1u);
    table.confirm(*session, 3);  // nothing takes a confirmation back
    EXPECT_EQ(session->confirmed(), c.confirms);
  }
}

TEST_F(SessionTableTest, AnUnansweredSessionEndsAtTheHandshakeTimeoutWhateverTheClientSends) {
  FakeSession* unanswered = open(table_, address("192.0.2.1"));
  FakeSession* answered = open_confirmed(table_, address("198.51.100.1"));
  ASSERT_NE(unanswered, nullptr);
  ASSERT_NE(answered, nullptr);

  now_ += HANDSHAKE - 1s;
  unanswered->last_active = now_;  // the client keeps sending
  EXPECT_TRUE(expire(table_).empty());
  now_ += 1s;
  EXPECT_EQ(expire(table_), std::vector<std::string>{"192.0.2.1:1"});
  EXPECT_EQ(budget_.open(), 1u);
  EXPECT_EQ(budget_.unconfirmed(), 0u);

  // The answered one lives to the idle timeout after its last traffic.
  now_ += IDLE - HANDSHAKE - 1s;
  EXPECT_TRUE(expire(table_).empty());
  now_ += 1s;
  EXPECT_EQ(expire(table_), std::vector<std::string>{"198.51.100.1:1"});
  EXPECT_EQ(budget_.open(), 0u);
}

TEST_F(SessionTableTest, AConfirmedSessionLivesWhileTrafficPassesAndEndsWhenIdle) {
  FakeSession* quiet = open_confirmed(table_, address("192.0.2.1"));
  FakeSession* busy = open_confirmed(table_, address("198.51.100.2"));
  ASSERT_NE(quiet, nullptr);
  ASSERT_NE(busy, nullptr);

  now_ += IDLE - 1s;
  busy->last_active = now_;  // traffic either way
  EXPECT_TRUE(expire(table_).empty());

  now_ += 1s;  // the quiet one has now been idle exactly the timeout
  EXPECT_EQ(expire(table_), std::vector<std::string>{"192.0.2.1:1"});
  EXPECT_EQ(table_.find(key_of(address("192.0.2.1"))), nullptr);
  EXPECT_EQ(budget_.open(), 1u);

  now_ += IDLE;
  EXPECT_EQ(expire(table_), std::vector<std::string>{"198.51.100.2:1"});
  EXPECT_EQ(budget_.open(), 0u);
}

TEST_F(SessionTableTest, AnUnansweredSessionEndsAtTheIdleTimeoutWhenThatComesFirst) {
  SessionLimits limits = UNLIMITED_RATES;
  limits.idle_timeout = 2s;
  Table table(budget_, limits, 1);
  FakeSession* session = open(table, address("192.0.2.1"));
  ASSERT_NE(session, nullptr);
  now_ += 2s;
  EXPECT_EQ(expire(table), std::vector<std::string>{"192.0.2.1:1"});
}

TEST_F(SessionTableTest, ANewcomerAtTheCapEvictsTheWorkersOldestUnansweredSession) {
  // Cap 3, two unconfirmed sessions per /24: each client from a network of its own.
  open(table_, address("192.0.2.1"));
  now_ += 1s;
  open_confirmed(table_, address("192.0.3.1"));
  now_ += 1s;
  open(table_, address("192.0.4.1"));
  now_ += 1s;

  // The oldest unconfirmed goes, whatever opened in between; the confirmed one stays.
  ASSERT_NE(open(table_, address("192.0.5.1")), nullptr);
  EXPECT_EQ(evicted_, std::vector<std::string>{"192.0.2.1:1"});
  ASSERT_NE(open(table_, address("192.0.6.1")), nullptr);
  ASSERT_NE(open(table_, address("192.0.7.1")), nullptr);
  EXPECT_EQ(evicted_, (std::vector<std::string>{"192.0.2.1:1", "192.0.4.1:1", "192.0.5.1:1"}));
  EXPECT_EQ(table_.find(key_of(address("192.0.2.1"))), nullptr);
  EXPECT_NE(table_.find(key_of(address("192.0.3.1"))), nullptr);
  EXPECT_EQ(budget_.open(), 3u);
  EXPECT_EQ(budget_.unconfirmed(), 2u);
  EXPECT_EQ(budget_.evicted(), 3u);

  // Transport data opens only below the cap: it evicts nobody.
  const auto data = try_open(table_, address("192.0.8.1"), Opening::BelowCap);
  ASSERT_FALSE(data.has_value());
  EXPECT_EQ(data.error(), Refusal::Cap);
  EXPECT_EQ(evicted_.size(), 3u);

  // Once every session has been answered, a newcomer is refused.
  table_.confirm(*table_.find(key_of(address("192.0.6.1"))), 2);
  table_.confirm(*table_.find(key_of(address("192.0.7.1"))), 4);
  const auto refused = try_open(table_, address("192.0.9.1"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), Refusal::Cap);
  EXPECT_EQ(table_.size(), 3u);
  EXPECT_EQ(budget_.evicted(), 3u);
}

TEST_F(SessionTableTest, ANewcomerEvictsOnlyFromItsOwnWorkersTable) {
  // Two workers share the budget of three: one holds answered sessions only.
  Table other{budget_, UNLIMITED_RATES, 0x5678};
  open_confirmed(table_, address("192.0.2.1"));
  open_confirmed(table_, address("192.0.3.1"));
  open(other, address("192.0.4.1"));

  const auto refused = try_open(table_, address("192.0.5.1"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), Refusal::Cap);
  EXPECT_TRUE(evicted_.empty());
  EXPECT_NE(open(other, address("192.0.5.1")), nullptr);
  EXPECT_EQ(evicted_, std::vector<std::string>{"192.0.4.1:1"});

  // A session that closes makes room for the next client, whichever worker it comes to.
  EXPECT_TRUE(table_.close(key_of(address("192.0.2.1")), [](FakeSession&) {}));
  EXPECT_NE(open(table_, address("192.0.6.1")), nullptr);
  EXPECT_EQ(budget_.open(), 3u);
}

TEST_F(SessionTableTest, ANetworkHoldsAtMostItsCapOfUnansweredSessionsAcrossWorkers) {
  SessionBudget budget(100, 2, 0x99);
  Table one(budget, UNLIMITED_RATES, 1);
  Table two(budget, UNLIMITED_RATES, 2);
  struct Case {
    const char* first;
    const char* second;   // in the same network
    const char* third;    // in the same network
    const char* outside;  // in the next network
  };
  // IPv4 by its /24, IPv6 by its /64, an IPv4-mapped address as its IPv4 address.
  const Case cases[] = {
      {"192.0.2.1", "192.0.2.200", "::ffff:192.0.2.9", "192.0.3.1"},
      {"2001:db8:0:7::1", "2001:db8:0:7:ffff::1", "2001:db8:0:7::2", "2001:db8:0:8::1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    ASSERT_NE(open(one, address(c.first)), nullptr);
    FakeSession* second = open(two, address(c.second));
    ASSERT_NE(second, nullptr);
    const auto refused = try_open(one, address(c.third));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), Refusal::PrefixCap);
    EXPECT_NE(open(one, address(c.outside)), nullptr);
    // An answered session no longer counts against its network.
    two.confirm(*second, 2);
    EXPECT_NE(open(one, address(c.third)), nullptr);
  }
  EXPECT_TRUE(evicted_.empty());
}

TEST_F(SessionTableTest, TheRatesOfNewSessionsRefuseWithoutSpendingTheOtherRate) {
  SessionBudget budget(100, 100, 0x99);
  SessionLimits limits = UNLIMITED_RATES;
  limits.new_sessions = {.per_second = 2, .burst = 4};
  limits.prefix_sessions = {.per_second = 1, .burst = 2};
  Table table(budget, limits, 1);

  // A network's burst, then its rate.
  EXPECT_NE(open(table, address("192.0.2.1")), nullptr);
  EXPECT_NE(open(table, address("192.0.2.2")), nullptr);
  auto refused = try_open(table, address("192.0.2.3"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), Refusal::PrefixRate);
  // That refusal took nothing of the total: two more networks still get theirs.
  EXPECT_NE(open(table, address("192.0.3.1")), nullptr);
  EXPECT_NE(open(table, address("192.0.4.1")), nullptr);
  refused = try_open(table, address("192.0.5.1"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), Refusal::Rate);
  EXPECT_EQ(table.size(), 4u);

  // Half a second brings one session of the total back, a second one the network's.
  now_ += 500ms;
  EXPECT_NE(open(table, address("192.0.5.1")), nullptr);
  EXPECT_EQ(try_open(table, address("192.0.6.1")).error(), Refusal::Rate);
  now_ += 500ms;
  EXPECT_NE(open(table, address("192.0.2.3")), nullptr);
  EXPECT_EQ(try_open(table, address("192.0.2.4")).error(), Refusal::PrefixRate);

  // A long quiet refills no more than the burst.
  now_ += 1h;
  for (const char* ip : {"198.51.100.1", "198.51.101.1", "198.51.102.1", "198.51.103.1"}) {
    EXPECT_NE(open(table, address(ip)), nullptr) << ip;
  }
  EXPECT_EQ(try_open(table, address("198.51.104.1")).error(), Refusal::Rate);
}

TEST_F(SessionTableTest, ARefusedNewcomerSpendsNoRateAndEvictsNobody) {
  SessionBudget budget(1, 100, 0x99);
  SessionLimits limits = UNLIMITED_RATES;
  limits.new_sessions = {.per_second = 0, .burst = 2};  // no refill: the burst is all there is
  Table table(budget, limits, 1);
  open_confirmed(table, address("192.0.2.1"));
  // Refused for the cap, again and again: the one token left stays.
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(try_open(table, address("192.0.3.1")).error(), Refusal::Cap);
  table.close(key_of(address("192.0.2.1")), [](FakeSession&) {});
  EXPECT_NE(open(table, address("192.0.3.1")), nullptr);
}

TEST_F(SessionTableTest, ASessionThatCannotBeMadeGivesBackItsPlacesButNotItsRate) {
  SessionLimits limits = UNLIMITED_RATES;
  limits.new_sessions = {.per_second = 0, .burst = 1};
  Table table(budget_, limits, 1);
  const auto failed = table.open(
      key_of(address("192.0.2.1")), now_, Opening::Evicting,
      [] { return std::shared_ptr<FakeSession>(); }, [](FakeSession&) {});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), Refusal::Failed);
  EXPECT_EQ(budget_.open(), 0u);
  EXPECT_EQ(budget_.unconfirmed(), 0u);
  EXPECT_EQ(table.size(), 0u);
  // The attempt cost a socket's set-up all the same: it counts against the rate.
  EXPECT_EQ(try_open(table, address("192.0.2.1")).error(), Refusal::Rate);
}

TEST_F(SessionTableTest, EveryWayOutGivesTheNetworksPlacesBack) {
  const auto network_held = [&] {
    const auto slot = budget_.prefix_slot(prefix_hash(key_of(address("192.0.2.1")), 0x1234));
    return budget_.held_by_prefix(slot);
  };
  {
    Table table(budget_, UNLIMITED_RATES, 1);
    open(table, address("192.0.2.1"));
    open(table, address("192.0.2.2"));
    EXPECT_EQ(network_held(), 2u);
    table.close(key_of(address("192.0.2.1")), [](FakeSession&) {});
    EXPECT_EQ(network_held(), 1u);
    table.close_all([](FakeSession&) {});
    EXPECT_EQ(network_held(), 0u);
    open(table, address("192.0.2.3"));
    now_ += HANDSHAKE;
    EXPECT_EQ(expire(table).size(), 1u);
    EXPECT_EQ(network_held(), 0u);
    open(table, address("192.0.2.4"));
    open(table, address("192.0.2.5"));
  }
  // The table's end, as its worker's.
  EXPECT_EQ(network_held(), 0u);
  EXPECT_EQ(budget_.open(), 0u);
  EXPECT_EQ(budget_.unconfirmed(), 0u);
}

TEST_F(SessionTableTest, AClientThatMovesGetsANewSessionAndItsOldOneExpires) {
  const auto before = address("198.51.100.7", 50000);
  const auto after = address("198.51.100.7", 50001);  // its NAT picked another port
  FakeSession* first = open_confirmed(table_, before);
  now_ += 60s;
  EXPECT_EQ(table_.find(key_of(after)), nullptr);
  FakeSession* second = open_confirmed(table_, after);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
  EXPECT_EQ(table_.size(), 2u);

  // The new address carries the traffic from now on; the old session runs out.
  now_ += IDLE - 60s;
  second->last_active = now_;
  EXPECT_EQ(expire(table_), std::vector<std::string>{"198.51.100.7:50000"});
  EXPECT_EQ(table_.find(key_of(after)), second);
}

TEST(SessionLimits, AWorkerTakesItsShareOfTheRates) {
  // The defaults: 2,000 new sessions a second in all, 50 per network with a burst of 100.
  const SessionLimits process{.idle_timeout = 180s};
  const SessionLimits share = share_of(process, 8);
  EXPECT_EQ(share.new_sessions.per_second, 250);
  EXPECT_EQ(share.new_sessions.burst, 250);
  EXPECT_EQ(share.prefix_sessions.per_second, 6.25);
  EXPECT_EQ(share.prefix_sessions.burst, 12.5);
  EXPECT_EQ(share.idle_timeout, process.idle_timeout);
  EXPECT_EQ(share.handshake_timeout, 10s);
  // Never a burst too small for one session.
  EXPECT_EQ(share_of(process, 1000).prefix_sessions.burst, 1);
  EXPECT_EQ(share_of(process, 0).new_sessions.burst, 2000);
}

TEST(SessionRefusal, EachCauseCountsAsItsOwnDrop) {
  EXPECT_EQ(drop_for(SessionRefusal::Cap), stats::Drop::SessionCap);
  EXPECT_EQ(drop_for(SessionRefusal::Failed), stats::Drop::SessionOpenFailed);
  EXPECT_EQ(drop_for(SessionRefusal::PrefixCap), stats::Drop::PrefixCap);
  EXPECT_EQ(drop_for(SessionRefusal::Rate), stats::Drop::RateLimit);
  EXPECT_EQ(drop_for(SessionRefusal::PrefixRate), stats::Drop::PrefixRate);
}

// A session type without SessionEntry: confirmed from its opening, never evicted.
struct PlainSession {
  Clock::time_point last_active;
};

TEST(PlainSessionTable, CapsAndExpiresByIdleTimeAlone) {
  SessionBudget budget(1);
  SessionTable<PlainSession> table(budget, 5s, 1);
  const auto now = Clock::time_point() + 1h;
  const auto make = [] { return std::make_shared<PlainSession>(); };
  ASSERT_TRUE(table.open(key_of(address("192.0.2.1")), now, make).has_value());
  EXPECT_EQ(table.open(key_of(address("192.0.2.2")), now, make).error(), SessionRefusal::Cap);
  EXPECT_TRUE(SessionTable<PlainSession>::confirmed(*table.find(key_of(address("192.0.2.1")))));
  EXPECT_EQ(budget.unconfirmed(), 0u);
  EXPECT_EQ(table.expire(now + 4s, [](PlainSession&) {}), 0u);
  EXPECT_EQ(table.expire(now + 5s, [](PlainSession&) {}), 1u);
  EXPECT_EQ(budget.open(), 0u);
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

TEST(PrefixHash, OneHashPerNetworkAndSeed) {
  const auto hash = [](const char* ip, std::uint64_t seed = 7) {
    return prefix_hash(key_of(address(ip, 1234)), seed);
  };
  EXPECT_EQ(hash("192.0.2.1"), hash("192.0.2.254"));
  EXPECT_EQ(hash("192.0.2.1"), hash("::ffff:192.0.2.77"));
  EXPECT_NE(hash("192.0.2.1"), hash("192.0.3.1"));
  EXPECT_EQ(hash("2001:db8::1"), hash("2001:db8::ffff:ffff:ffff:ffff"));
  EXPECT_NE(hash("2001:db8::1"), hash("2001:db8:0:1::1"));
  EXPECT_NE(hash("192.0.2.1"), hash("192.0.2.1", 8));
  // An IPv6 /64 whose bits spell an IPv4 /24 is another network.
  EXPECT_NE(hash("0:0:c0:2::1"), hash("192.0.2.1"));
}

}  // namespace
}  // namespace quillon::server
