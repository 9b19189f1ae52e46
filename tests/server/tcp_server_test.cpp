// SPDX-License-Identifier: MIT
// The udp-over-tcp server on loopback sockets, in this process: TCP clients write frames as the
// client program does (a 16-bit big-endian length, then the datagram), a stand-in WireGuard
// records the datagrams and answers; every byte on the stream is checked against the frame
// format.
#include <gtest/gtest.h>

#include <set>

#include "support/fixtures.hpp"
#include "support/server.hpp"

namespace quillon::test::server_side {
namespace {

class UdpOverTcpServer : public ::testing::Test {
 protected:
  server::ServerConfig config() {
    return config_for(ObfuscationMethod::UdpOverTcp, local_port(wireguard_.get()));
  }

  Fd wireguard_ = udp_socket();
};

TEST_F(UdpOverTcpServer, CarriesFramesBothWaysInTheFrameFormat) {
  InProcessServer server(config());
  ASSERT_TRUE(server);
  Fd client = connect_to(server.port());
  ASSERT_GE(client.get(), 0);

  write_bytes(client.get(), Bytes{0x00, 0x05, 'h', 'e', 'l', 'l', 'o'});
  const auto arrived = receive_with_sender(wireguard_.get(), 2s);
  ASSERT_TRUE(arrived.has_value());
  EXPECT_EQ(arrived->bytes, bytes_of("hello"));

  send_to_address(wireguard_.get(), arrived->from, bytes_of("abc"));
  send_to_address(wireguard_.get(), arrived->from, Bytes{});
  EXPECT_EQ(read_bytes(client.get(), 7), (Bytes{0x00, 0x03, 'a', 'b', 'c', 0x00, 0x00}));
  EXPECT_EQ(server->sessions_open(), 1u);
  // A worker adds to its counters once a batch has gone.
  EXPECT_TRUE(
      eventually([&] { return server->traffic().datagrams_to(stats::Way::ToClient) == 2; }));
  EXPECT_EQ(server->traffic().bytes_to(stats::Way::ToServer), 5u);
}

TEST_F(UdpOverTcpServer, ReassemblesFramesHoweverTheStreamSplitsThem) {
  InProcessServer server(config());
  ASSERT_TRUE(server);
  Fd client = connect_to(server.port());
  // Three small frames, an empty one and one of 60,000 bytes (larger than any read keeps
  // aside), written in pieces that split a length field, a datagram and the large frame.
  const std::vector<Bytes> datagrams = {pattern(1, 1), pattern(300, 2), Bytes{}, pattern(1420, 3),
                                        pattern(60000, 4)};
  Bytes stream;
  for (const auto& d : datagrams) {
    const auto f = frame_of(d);
    stream.insert(stream.end(), f.begin(), f.end());
  }
  const std::size_t cuts[] = {1, 2, 3, 4, 305, 306, 307, 900, 20000, 40000, stream.size()};
  std::size_t at = 0;
  for (const auto cut : cuts) {
    write_bytes(client.get(), std::span(stream).subspan(at, cut - at));
    at = cut;
    std::this_thread::sleep_for(5ms);
  }
  for (const auto& d : datagrams) {
    const auto arrived = receive_with_sender(wireguard_.get(), 2s);
    ASSERT_TRUE(arrived.has_value()) << d.size() << " bytes";
    EXPECT_EQ(arrived->bytes, d);
  }
  EXPECT_FALSE(receive_with_sender(wireguard_.get(), 50ms).has_value());
}

TEST_F(UdpOverTcpServer, CarriesTheLargestDatagramsEachWay) {
  InProcessServer server(config());
  ASSERT_TRUE(server);
  Fd client = connect_to(server.port());
  constexpr std::size_t LARGEST = 65507;  // the largest UDP payload over IPv4
  write_bytes(client.get(), frame_of(pattern(LARGEST, 5)));
  const auto arrived = receive_with_sender(wireguard_.get(), 2s);
  ASSERT_TRUE(arrived.has_value());
  EXPECT_EQ(arrived->bytes, pattern(LARGEST, 5));
  send_to_address(wireguard_.get(), arrived->from, pattern(LARGEST, 6));
  const Bytes frame = read_bytes(client.get(), 2 + LARGEST);
  ASSERT_EQ(frame.size(), 2 + LARGEST);
  EXPECT_EQ(frame[0], 0xFF);
  EXPECT_EQ(frame[1], 0xE3);
  EXPECT_EQ(Bytes(frame.begin() + 2, frame.end()), pattern(LARGEST, 6));
}

TEST_F(UdpOverTcpServer, EndsTheSessionWithItsConnection) {
  InProcessServer server(config());
  ASSERT_TRUE(server);
  const int before = open_descriptor_count();
  {
    Fd client = connect_to(server.port());
    write_bytes(client.get(), frame_of(bytes_of("x")));
    ASSERT_TRUE(receive_with_sender(wireguard_.get(), 2s).has_value());
  }
  EXPECT_TRUE(eventually([&] { return server->sessions_open() == 0; }));
  // The connection and its session socket are closed.
  EXPECT_TRUE(eventually([&] { return open_descriptor_count() == before; }))
      << open_descriptor_count() << " descriptors, " << before << " before";
}

TEST_F(UdpOverTcpServer, ClosesAConnectionWhoseFrameCanNeverComplete) {
  InProcessServer server(config());
  ASSERT_TRUE(server);
  Fd client = connect_to(server.port());
  // A length of 65,535: with the header that is more than any frame may hold.
  write_bytes(client.get(), Bytes{0xFF, 0xFF, 1, 2, 3});
  EXPECT_TRUE(sees_end_of_stream(client.get(), 2s));
  EXPECT_EQ(server->traffic().drops_of(stats::Drop::InvalidInput), 1u);
  EXPECT_FALSE(receive_with_sender(wireguard_.get(), 50ms).has_value());
}

TEST_F(UdpOverTcpServer, KeepsTheStreamsOfSeveralConnectionsApart) {
  InProcessServer server(config());
  ASSERT_TRUE(server);
  constexpr int CLIENTS = 6;
  std::vector<Fd> clients;
  std::vector<sockaddr_in> sessions(CLIENTS);
  std::set<std::uint16_t> ports;
  for (int i = 0; i < CLIENTS; ++i) {
    clients.push_back(connect_to(server.port()));
    write_bytes(clients.back().get(), frame_of(pattern(100, i)));
    const auto arrived = receive_with_sender(wireguard_.get(), 2s);
    ASSERT_TRUE(arrived.has_value());
    ASSERT_EQ(arrived->bytes, pattern(100, i));
    sessions[i] = arrived->from;
    ports.insert(arrived->port());
  }
  EXPECT_EQ(ports.size(), static_cast<std::size_t>(CLIENTS));
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < CLIENTS; ++i) {
      send_to_address(wireguard_.get(), sessions[i], pattern(50 + round, 100 * i + round));
    }
  }
  for (int i = 0; i < CLIENTS; ++i) {
    for (int round = 0; round < 3; ++round) {
      EXPECT_EQ(read_bytes(clients[i].get(), 2 + 50 + round),
                frame_of(pattern(50 + round, 100 * i + round)))
          << "client " << i << ", round " << round;
    }
  }
}

TEST_F(UdpOverTcpServer, KeepsTheFramesWholeAndInOrderForAClientThatReadsLate) {
  InProcessServer server(config());
  ASSERT_TRUE(server);
  Fd client = connect_to(server.port(), 64 * 1024);
  write_bytes(client.get(), frame_of(bytes_of("start")));
  const auto arrived = receive_with_sender(wireguard_.get(), 2s);
  ASSERT_TRUE(arrived.has_value());

  // Far more than the stream's buffers hold while nobody reads; some datagrams are lost where
  // the server stops reading its session socket, but every frame that arrives is whole.
  constexpr int SENT = 6000;
  for (int i = 0; i < SENT; ++i) {
    Bytes datagram = pattern(1400, i);
    datagram[0] = static_cast<std::uint8_t>(i >> 8);
    datagram[1] = static_cast<std::uint8_t>(i);
    send_to_address(wireguard_.get(), arrived->from, datagram);
  }
  std::this_thread::sleep_for(200ms);
  int received = 0;
  int last = -1;
  for (;;) {
    const Bytes header = read_bytes(client.get(), 2, 500ms);
    if (header.size() < 2) break;
    ASSERT_EQ((header[0] << 8) | header[1], 1400) << "frame " << received;
    const Bytes body = read_bytes(client.get(), 1400);
    ASSERT_EQ(body.size(), 1400u);
    const int index = (body[0] << 8) | body[1];
    ASSERT_GT(index, last) << "out of order";
    Bytes expected = pattern(1400, index);
    expected[0] = body[0];
    expected[1] = body[1];
    ASSERT_EQ(body, expected) << "frame of datagram " << index;
    last = index;
    ++received;
  }
  EXPECT_GT(received, 50);
  // The stream is still framed where it was left: the next datagram comes through whole.
  send_to_address(wireguard_.get(), arrived->from, bytes_of("after"));
  EXPECT_EQ(read_bytes(client.get(), 7), frame_of(bytes_of("after")));
}

TEST_F(UdpOverTcpServer, ClosesIdleConnectionsAndRefusesConnectionsBeyondTheCap) {
  auto c = config();
  c.idle_timeout = 300ms;
  c.max_sessions = 2;
  InProcessServer server(c);
  ASSERT_TRUE(server);
  Fd first = connect_to(server.port());
  Fd second = connect_to(server.port());
  ASSERT_TRUE(eventually([&] { return server->sessions_open() == 2; }));
  Fd third = connect_to(server.port());
  EXPECT_TRUE(sees_end_of_stream(third.get(), 2s)) << "beyond the cap";
  EXPECT_EQ(server->traffic().drops_of(stats::Drop::SessionCap), 1u);
  // The first keeps talking, the second is silent and is closed after the idle timeout.
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  bool second_closed = false;
  while (!second_closed && std::chrono::steady_clock::now() < deadline) {
    write_bytes(first.get(), frame_of(bytes_of("alive")));
    second_closed = sees_end_of_stream(second.get(), 50ms);
  }
  EXPECT_TRUE(second_closed);
  EXPECT_FALSE(sees_end_of_stream(first.get(), 0ms));
  EXPECT_EQ(server->sessions_open(), 1u);
}

}  // namespace
}  // namespace quillon::test::server_side
