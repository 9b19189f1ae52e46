// SPDX-License-Identifier: MIT
// The server with UDP offload, in this process: clients and a stand-in WireGuard that send runs
// of datagrams as one segmented message each and receive what the server sends coalesced or
// one by one. Every datagram must arrive in order and byte for byte, every per-datagram rule
// must hold for each datagram of a run, and the server must send runs segmented.
#include <gtest/gtest.h>

#include <tuple>

#include "platform/udp_offload.hpp"
#include "support/fixtures.hpp"
#include "support/offload.hpp"
#include "support/server.hpp"

namespace quillon::test::server_side {
namespace {

using test::CLIENT_KEY;
using test::SERVER_KEY;
using Datagrams = std::vector<Bytes>;

// The receive queues hold every run of a test without the reader's help.
constexpr int RECEIVE_BUFFER = 4 << 20;

void prepare_receiver(int fd, bool coalescing) {
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &RECEIVE_BUFFER, sizeof RECEIVE_BUFFER);
  if (coalescing) {
    ASSERT_TRUE(coalesce(fd));
  }
}

Bytes transport(std::size_t length, std::size_t n) {
  return wireguard_message(4, length, static_cast<std::uint8_t>(n * 7));
}

// n transport messages of `length`.
Datagrams transports(std::size_t count, std::size_t length) {
  Datagrams run;
  for (std::size_t i = 0; i < count; ++i) run.push_back(transport(length, i));
  return run;
}

Datagrams flatten(const std::vector<Datagrams>& runs) {
  Datagrams all;
  for (const auto& run : runs) all.insert(all.end(), run.begin(), run.end());
  return all;
}

// What a client program sends for `plain`, and what it must receive for WireGuard's `plain`:
// v2 handshakes from the client padded to `client_padding`.
Bytes from_client(LwoVersion version, const Bytes& plain, std::size_t client_padding) {
  if (version == LwoVersion::V1) return v1_wire(plain, SERVER_KEY, 0x31);
  const bool handshake = plain[0] == 1 || plain[0] == 2;
  return v2_wire(plain, handshake ? client_padding : 0, 0xC1);
}
Bytes to_client(LwoVersion version, const Bytes& plain) {
  if (version == LwoVersion::V1) return v1_wire(plain, CLIENT_KEY, RANDOM_BYTE);
  const bool handshake = plain[0] == 1 || plain[0] == 2;
  return v2_wire(plain, handshake ? RANDOM_BYTE + 1 : 0, RANDOM_BYTE);
}

// Parameters: the version, and whether the test's receivers (client and WireGuard) coalesce.
class LwoServerOffload : public ::testing::TestWithParam<std::tuple<LwoVersion, bool>> {
 protected:
  void SetUp() override {
    if (const auto reason = lacks_offload()) {
      GTEST_SKIP() << *reason;
    }
    prepare_receiver(wireguard_.get(), coalescing());
    prepare_receiver(client_.get(), coalescing());
  }
  LwoVersion version() const { return std::get<0>(GetParam()); }
  bool coalescing() const { return std::get<1>(GetParam()); }

  server::ServerConfig config() {
    auto c = config_for(ObfuscationMethod::Lwo, local_port(wireguard_.get()));
    c.threads = 1;
    c.lwo_version = version();
    c.server_public_key = SERVER_KEY;
    if (version() == LwoVersion::V1) c.client_public_key = CLIENT_KEY;
    c.offload = {true, true};
    return c;
  }

  Fd wireguard_ = udp_socket();
  Fd client_ = udp_socket();
};

TEST_P(LwoServerOffload, CarriesRunsBothWaysInOrderByteForByteWithEveryRulePerDatagram) {
  InProcessServer server(config());
  ASSERT_TRUE(server);
  const udp::endpoint listening = loopback_endpoint(server.port());

  // Client to WireGuard. Handshakes lie inside a bulk run where their size on the wire is the
  // run's (a v2 initiation padded by 7 is 155 bytes; a v1 one is 148), a datagram that is no
  // WireGuard message lies among them, and a response ends the run shorter.
  const std::size_t client_padding = 7;
  const std::size_t mixed = version() == LwoVersion::V2 ? 148 + client_padding : 148;
  const Bytes junk = [&] {
    Bytes bytes(mixed, 0x33);
    bytes[0] = 9;
    return bytes;
  }();
  const std::vector<Datagrams> uploads = {
      {transport(1420, 0)},
      transports(32, 1420),
      transports(64, 32),
      {transport(mixed, 1), wireguard_message(1, 148, 0x21), transport(mixed, 2), junk,
       transport(mixed, 3), wireguard_message(1, 148, 0x22), wireguard_message(2, 92, 0x23)},
      {transport(200, 4), transport(200, 5), transport(200, 6), transport(100, 7)},
      {transport(1000, 8)},
  };
  Datagrams expected;
  for (const auto& run : uploads) {
    Datagrams wire;
    for (const auto& plain : run) {
      wire.push_back(plain == junk ? junk : from_client(version(), plain, client_padding));
      if (plain != junk) expected.push_back(plain);
    }
    ASSERT_EQ(send_run(client_.get(), listening, wire), "");
  }
  const auto arrived = receive_datagrams(wireguard_.get(), expected.size(), 2s);
  EXPECT_TRUE(receive_datagrams(wireguard_.get(), 1, 50ms).datagrams.empty()) << "nothing more";
  EXPECT_EQ(arrived.datagrams, expected);
  if (coalescing()) {
    EXPECT_GT(arrived.coalesced, 0u) << "the session socket sends runs";
  }
  ASSERT_EQ(server->sessions_open(), 1u);

  // WireGuard to the client: bulk runs, and a run of handshake responses (which v2 pads, so each
  // but the last needs room that a coalesced run does not leave behind it) ended by transport
  // data.
  const std::vector<Datagrams> downloads = {
      {transport(1420, 10)},
      transports(32, 1420),
      transports(64, 32),
      {wireguard_message(2, 92, 0x41), wireguard_message(2, 92, 0x42),
       wireguard_message(2, 92, 0x43), wireguard_message(2, 92, 0x44),
       wireguard_message(2, 92, 0x45), wireguard_message(2, 92, 0x46), transport(92, 11),
       transport(60, 12)},
      {transport(300, 13), transport(300, 14), transport(299, 15)},
  };
  Datagrams answers;
  for (const auto& run : downloads) {
    for (const auto& plain : run) answers.push_back(to_client(version(), plain));
    ASSERT_EQ(send_run(wireguard_.get(), arrived.from, run), "");
  }
  const auto received = receive_datagrams(client_.get(), answers.size(), 2s);
  EXPECT_TRUE(receive_datagrams(client_.get(), 1, 50ms).datagrams.empty()) << "nothing more";
  EXPECT_EQ(received.datagrams, answers);
  if (coalescing()) {
    EXPECT_GT(received.coalesced, 0u) << "the listening socket sends runs";
  }

  // Counted per datagram: the junk dropped, everything else delivered.
  const std::size_t downloaded = flatten(downloads).size();
  EXPECT_TRUE(eventually(
      [&] { return server->traffic().datagrams_to(stats::Way::ToClient) == downloaded; }));
  EXPECT_EQ(server->traffic().datagrams_to(stats::Way::ToServer), expected.size());
}

INSTANTIATE_TEST_SUITE_P(VersionsAndReceivers, LwoServerOffload,
                         ::testing::Combine(::testing::Values(LwoVersion::V1, LwoVersion::V2),
                                            ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) == LwoVersion::V1 ? "V1"
                                                                                        : "V2") +
                                  (std::get<1>(info.param) ? "Coalescing" : "OneByOne");
                         });

// Frames of `datagrams`, one after the other.
Bytes frames_of(const Datagrams& datagrams) {
  Bytes stream;
  for (const auto& datagram : datagrams) {
    stream.push_back(static_cast<std::uint8_t>(datagram.size() >> 8));
    stream.push_back(static_cast<std::uint8_t>(datagram.size() & 0xFF));
    stream.insert(stream.end(), datagram.begin(), datagram.end());
  }
  return stream;
}

class UdpOverTcpServerOffload : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (const auto reason = lacks_offload()) {
      GTEST_SKIP() << *reason;
    }
    prepare_receiver(wireguard_.get(), GetParam());
  }
  Fd wireguard_ = udp_socket();
};

TEST_P(UdpOverTcpServerOffload, CarriesRunsBothWaysInOrderByteForByte) {
  auto config = config_for(ObfuscationMethod::UdpOverTcp, local_port(wireguard_.get()));
  config.threads = 1;
  config.offload = {true, true};
  InProcessServer server(config);
  ASSERT_TRUE(server);
  Fd stream = connect_to(server.port(), RECEIVE_BUFFER);
  ASSERT_GE(stream.get(), 0);

  // The stream's frames leave as runs where they have one size.
  const Datagrams uploads =
      flatten({transports(32, 1420),
               transports(64, 32),
               {wireguard_message(1, 148, 1), transport(148, 1), transport(90, 2)},
               {transport(1000, 3)}});
  const Bytes sent = frames_of(uploads);
  ASSERT_EQ(::send(stream.get(), sent.data(), sent.size(), 0), static_cast<ssize_t>(sent.size()));
  const auto arrived = receive_datagrams(wireguard_.get(), uploads.size(), 2s);
  EXPECT_TRUE(receive_datagrams(wireguard_.get(), 1, 50ms).datagrams.empty()) << "nothing more";
  EXPECT_EQ(arrived.datagrams, uploads);
  if (GetParam()) {
    EXPECT_GT(arrived.coalesced, 0u) << "the session socket sends runs";
  }

  // WireGuard's runs come back as frames, one per datagram.
  const std::vector<Datagrams> downloads = {
      transports(32, 1420),
      transports(64, 32),
      {transport(500, 4), transport(500, 5), transport(77, 6)}};
  for (const auto& run : downloads) ASSERT_EQ(send_run(wireguard_.get(), arrived.from, run), "");
  const Bytes expected = frames_of(flatten(downloads));
  Bytes received;
  while (received.size() < expected.size()) {
    if (!wait_readable(stream.get(), 2s)) break;
    std::uint8_t buffer[65536];
    const ssize_t n = ::recv(stream.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (n <= 0) break;
    received.insert(received.end(), buffer, buffer + n);
  }
  EXPECT_EQ(received, expected);
}

INSTANTIATE_TEST_SUITE_P(WireguardCoalescingOrNot, UdpOverTcpServerOffload, ::testing::Bool(),
                         [](const auto& info) {
                           return std::string(info.param ? "Coalescing" : "OneByOne");
                         });

}  // namespace
}  // namespace quillon::test::server_side
