// SPDX-License-Identifier: MIT
// The loopback address each client's sessions speak to WireGuard from: one per host, stable
// across its ports, spread over 127.0.0.0/8 and never on the system's own 127.0.0.0/16 or on an
// address that ends in 0 or 255.
#include "server/session_source.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>

namespace quillon::server {
namespace {

using asio::ip::udp;

ClientKey client(const char* ip, std::uint16_t port) {
  return key_of(udp::endpoint(asio::ip::make_address(ip), port));
}

TEST(SessionSource, OneAddressPerHostWhateverItsPort) {
  constexpr std::uint64_t SEED = 0xfeed;
  EXPECT_EQ(session_source(client("192.0.2.1", 1000), SEED),
            session_source(client("192.0.2.1", 61000), SEED));
  // A dual-stack socket's view of an IPv4 client is that client.
  EXPECT_EQ(session_source(client("192.0.2.1", 1000), SEED),
            session_source(client("::ffff:192.0.2.1", 2000), SEED));
  // An IPv6 client by its /64: the addresses one subscriber picks from.
  EXPECT_EQ(session_source(client("2001:db8:1:2::1", 1), SEED),
            session_source(client("2001:db8:1:2:abcd::9", 2), SEED));
  EXPECT_NE(session_source(client("2001:db8:1:2::1", 1), SEED),
            session_source(client("2001:db8:1:3::1", 1), SEED));
  EXPECT_NE(session_source(client("192.0.2.1", 1), SEED),
            session_source(client("192.0.2.2", 1), SEED));
  // Another process, another draw.
  EXPECT_NE(session_source(client("192.0.2.1", 1), SEED),
            session_source(client("192.0.2.1", 1), SEED + 1));
}

// Over many hosts, IPv4 and IPv6, neighbours and strangers: every address lies in the allowed
// part of the loopback network, and distinct hosts rarely share one.
TEST(SessionSource, SpreadsHostsOverTheLoopbackOutsideTheSystemsAddresses) {
  std::mt19937_64 random(20);
  std::set<std::uint32_t> seen;
  constexpr int HOSTS = 200000;
  std::set<std::uint32_t> second_bytes;
  std::set<std::uint32_t> last_bytes;
  const ClientKey v4 = client("10.0.0.0", 1);
  const ClientKey v6 = client("2001:db8::1", 1);
  for (int i = 0; i < HOSTS; ++i) {
    ClientKey key;
    if (i % 2 == 0) {
      // Neighbouring IPv4 hosts: 10.0.0.0 upward.
      key = v4;
      const std::uint32_t host = 0x0A000000u + static_cast<std::uint32_t>(i / 2);
      key.address = {static_cast<std::uint8_t>(host >> 24), static_cast<std::uint8_t>(host >> 16),
                     static_cast<std::uint8_t>(host >> 8), static_cast<std::uint8_t>(host)};
    } else {
      key = v6;
      for (std::size_t b = 0; b < 8; ++b) key.address[b] = static_cast<std::uint8_t>(random());
    }
    const std::uint32_t address = session_source(key, 42).to_uint();
    ASSERT_EQ(address >> 24, 127u);
    ASSERT_NE((address >> 16) & 0xFF, 0u) << "127.0.0.0/16 is the system's";
    ASSERT_NE(address & 0xFF, 0u);
    ASSERT_NE(address & 0xFF, 255u);
    seen.insert(address);
    second_bytes.insert((address >> 16) & 0xFF);
    last_bytes.insert(address & 0xFF);
  }
  // 200,000 hosts over 16.6 million addresses: about 1,200 shared by two (the birthday bound).
  EXPECT_GT(seen.size(), static_cast<std::size_t>(HOSTS * 0.98));
  EXPECT_EQ(second_bytes.size(), 255u);
  EXPECT_EQ(last_bytes.size(), 254u);
}

TEST(SessionSource, AppliesWhenWireguardIsOnTheIpv4LoopbackOnly) {
  EXPECT_TRUE(sources_per_client(udp::endpoint(asio::ip::make_address("127.0.0.1"), 51820)));
  EXPECT_TRUE(sources_per_client(udp::endpoint(asio::ip::make_address("127.3.0.1"), 51820)));
  EXPECT_FALSE(sources_per_client(udp::endpoint(asio::ip::make_address("::1"), 51820)));
  EXPECT_FALSE(sources_per_client(udp::endpoint(asio::ip::make_address("192.0.2.1"), 51820)));
}

TEST(SessionSource, ASessionNeverKeepsWireguardsPort) {
  const udp::endpoint forward(asio::ip::make_address("127.0.0.1"), 51820);
  EXPECT_TRUE(must_rebind(udp::endpoint(asio::ip::make_address("127.9.8.7"), 51820), forward));
  EXPECT_TRUE(must_rebind(udp::endpoint(asio::ip::make_address("127.0.0.1"), 51820), forward));
  EXPECT_FALSE(must_rebind(udp::endpoint(asio::ip::make_address("127.9.8.7"), 51821), forward));
}

}  // namespace
}  // namespace quillon::server
