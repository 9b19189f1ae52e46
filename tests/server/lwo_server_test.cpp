// SPDX-License-Identifier: MIT
// The lwo server on loopback sockets, in this process: clients shaped like the client program,
// a stand-in WireGuard that records what reaches it and answers by hand. What WireGuard receives
// is checked against the plain messages, what a client receives against the wire format written
// out here from its tables.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "obfuscators/lwo/loop.hpp"
#include "support/fixtures.hpp"
#include "support/server.hpp"

namespace quillon::test::server_side {
namespace {

using test::CLIENT_KEY;
using test::SERVER_KEY;

// What a client program sends for `plain`, and what it must receive for WireGuard's `plain`.
Bytes from_client(LwoVersion version, const Bytes& plain) {
  if (version == LwoVersion::V1) return v1_wire(plain, SERVER_KEY, 0x31);
  const bool handshake = plain[0] == 1 || plain[0] == 2;
  return v2_wire(plain, handshake ? 7 : 0, 0xC1);
}
Bytes to_client(LwoVersion version, const Bytes& plain) {
  if (version == LwoVersion::V1) return v1_wire(plain, CLIENT_KEY, RANDOM_BYTE);
  const bool handshake = plain[0] == 1 || plain[0] == 2;
  return v2_wire(plain, handshake ? RANDOM_BYTE + 1 : 0, RANDOM_BYTE);
}

class LwoServer : public ::testing::TestWithParam<LwoVersion> {
 protected:
  server::ServerConfig config() {
    auto c = config_for(ObfuscationMethod::Lwo, local_port(wireguard_.get()));
    c.lwo_version = GetParam();
    c.server_public_key = SERVER_KEY;
    if (GetParam() == LwoVersion::V1) c.client_public_key = CLIENT_KEY;
    return c;
  }

  // Sends `plain` as `client` would and returns what reaches WireGuard, with the session port.
  std::optional<Received> through(int client, std::uint16_t server_port, const Bytes& plain) {
    send_to_port(client, server_port, from_client(GetParam(), plain));
    return receive_with_sender(wireguard_.get(), 2s);
  }

  Fd wireguard_ = udp_socket();
};

TEST_P(LwoServer, HandsWireguardThePlainMessagesAndTheClientItsDisguisedAnswers) {
  InProcessServer server(config());
  ASSERT_TRUE(server);
  Fd client = udp_socket();

  const Bytes initiation = wireguard_message(1, 148, 0x20);
  const auto arrived = through(client.get(), server.port(), initiation);
  ASSERT_TRUE(arrived.has_value()) << "nothing reached WireGuard";
  EXPECT_EQ(arrived->bytes, initiation);
  EXPECT_NE(arrived->port(), server.port()) << "WireGuard hears the session socket";

  const Bytes response = wireguard_message(2, 92, 0x40);
  send_to_address(wireguard_.get(), arrived->from, response);
  const auto answer = receive_datagram(client.get(), 2s);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, to_client(GetParam(), response));

  // Transport data both ways, on the same session socket.
  const Bytes data = wireguard_message(4, 1024, 0x60);
  const auto carried = through(client.get(), server.port(), data);
  ASSERT_TRUE(carried.has_value());
  EXPECT_EQ(carried->bytes, data);
  EXPECT_EQ(carried->port(), arrived->port());
  const Bytes reply = wireguard_message(4, 1440, 0x80);
  send_to_address(wireguard_.get(), arrived->from, reply);
  EXPECT_EQ(receive_datagram(client.get(), 2s), to_client(GetParam(), reply));

  // A worker adds a batch to its counters once the batch has been sent.
  EXPECT_TRUE(
      eventually([&] { return server->traffic().datagrams_to(stats::Way::ToClient) == 2; }));
  const auto traffic = server->traffic();
  EXPECT_EQ(traffic.datagrams_to(stats::Way::ToServer), 2u);
  EXPECT_EQ(traffic.bytes_to(stats::Way::ToServer), 148u + 1024u);
  EXPECT_EQ(traffic.datagrams_to(stats::Way::ToClient), 2u);
  EXPECT_EQ(traffic.bytes_to(stats::Way::ToClient), 92u + 1440u) << "plain bytes, not padding";
  EXPECT_EQ(server->sessions_open(), 1u);
}

TEST_P(LwoServer, GivesEachClientASessionSocketOfItsOwnAndAnswersEachAlone) {
  InProcessServer server(config());
  ASSERT_TRUE(server);
  constexpr int CLIENTS = 8;
  std::vector<Fd> clients;
  std::map<std::uint16_t, int> client_of_session;  // session port -> client
  std::vector<sockaddr_in> session_of(CLIENTS);
  for (int i = 0; i < CLIENTS; ++i) {
    clients.push_back(udp_socket());
    const auto arrived = through(clients.back().get(), server.port(),
                                 wireguard_message(1, 148, static_cast<std::uint8_t>(i)));
    ASSERT_TRUE(arrived.has_value()) << "client " << i;
    EXPECT_EQ(arrived->bytes, wireguard_message(1, 148, static_cast<std::uint8_t>(i)));
    client_of_session[arrived->port()] = i;
    session_of[i] = arrived->from;
  }
  EXPECT_EQ(client_of_session.size(), static_cast<std::size_t>(CLIENTS));
  EXPECT_EQ(server->sessions_open(), static_cast<std::size_t>(CLIENTS));

  // Answers in reverse order: each reaches its own client and no other.
  for (int i = CLIENTS - 1; i >= 0; --i) {
    send_to_address(wireguard_.get(), session_of[i],
                    wireguard_message(2, 92, static_cast<std::uint8_t>(0x80 + i)));
  }
  for (int i = 0; i < CLIENTS; ++i) {
    const auto answer = receive_datagram(clients[i].get(), 2s);
    ASSERT_TRUE(answer.has_value()) << "client " << i;
    EXPECT_EQ(*answer,
              to_client(GetParam(), wireguard_message(2, 92, static_cast<std::uint8_t>(0x80 + i))));
    EXPECT_FALSE(receive_datagram(clients[i].get(), 0ms).has_value()) << "client " << i;
  }
}

TEST_P(LwoServer, FollowsAClientToItsNewAddressAndLetsTheOldSessionRunOut) {
  auto c = config();
  c.idle_timeout = 300ms;
  InProcessServer server(c);
  ASSERT_TRUE(server);
  Fd before = udp_socket();
  const auto first = through(before.get(), server.port(), wireguard_message(1, 148));
  ASSERT_TRUE(first.has_value());

  // The client's NAT maps it to another port mid-transfer: its transport data comes from there.
  Fd after = udp_socket();
  const Bytes data = wireguard_message(4, 64, 0x11);
  const auto moved = through(after.get(), server.port(), data);
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->bytes, data);
  EXPECT_NE(moved->port(), first->port()) << "a new address is a new endpoint for WireGuard";

  // WireGuard answers the endpoint it heard last: the client gets it at its new address.
  send_to_address(wireguard_.get(), moved->from, wireguard_message(4, 64, 0x22));
  EXPECT_EQ(receive_datagram(after.get(), 2s),
            to_client(GetParam(), wireguard_message(4, 64, 0x22)));
  EXPECT_FALSE(receive_datagram(before.get(), 0ms).has_value());

  // Only the new address keeps talking: the old session is closed after the idle timeout.
  EXPECT_TRUE(eventually([&] {
    through(after.get(), server.port(), data);
    return server->sessions_open() == 1;
  }));
  send_to_address(wireguard_.get(), first->from, wireguard_message(4, 64, 0x33));
  EXPECT_FALSE(receive_datagram(before.get(), 200ms).has_value()) << "its socket is closed";
}

TEST_P(LwoServer, ClosesIdleSessionsAndTheirSockets) {
  auto c = config();
  c.idle_timeout = 200ms;
  const int descriptors = open_descriptor_count();
  {
    InProcessServer server(c);
    ASSERT_TRUE(server);
    const int started = open_descriptor_count();
    std::vector<Fd> clients;
    for (int i = 0; i < 5; ++i) {
      clients.push_back(udp_socket());
      ASSERT_TRUE(through(clients.back().get(), server.port(), wireguard_message(1, 148)));
    }
    EXPECT_EQ(server->sessions_open(), 5u);
    EXPECT_TRUE(eventually([&] { return server->sessions_open() == 0; }, 3s));
    // Five test sockets are still open; the server holds what it held before the clients.
    EXPECT_EQ(open_descriptor_count(), started + 5);
  }
  EXPECT_EQ(open_descriptor_count(), descriptors);
}

TEST_P(LwoServer, RefusesNewClientsBeyondTheCapWithOneWarning) {
  auto& log = capture_log(log::Level::Info);
  auto c = config();
  c.max_sessions = 3;
  c.threads = 1;  // one worker refuses them all: the warning's count is exact
  InProcessServer server(c);
  ASSERT_TRUE(server);
  std::vector<Fd> clients;
  std::set<std::uint16_t> sessions;
  for (int i = 0; i < 6; ++i) {
    clients.push_back(udp_socket());
    for (int repeat = 0; repeat < 3; ++repeat) {
      send_to_port(clients.back().get(), server.port(),
                   from_client(GetParam(), wireguard_message(1, 148)));
    }
  }
  while (const auto arrived = receive_with_sender(wireguard_.get(), 300ms)) {
    sessions.insert(arrived->port());
  }
  EXPECT_EQ(sessions.size(), 3u);
  EXPECT_EQ(server->sessions_open(), 3u);
  EXPECT_TRUE(eventually([&] { return server->traffic().drops_of(stats::Drop::SessionCap) == 9; }));
  const auto warnings = log.messages(log::Level::Warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0],
            "Session limit of 3 reached: refusing new clients (1 refused since the last warning)");
}

// The server's random source: the known bytes, or, while `random_fails` is set, a failure.
std::atomic<bool> random_fails{false};
std::expected<void, std::error_code> switchable_random(std::span<std::uint8_t> out) {
  if (random_fails) {
    return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
  }
  return known_random(out);
}

TEST_P(LwoServer, DropsAnswersThatNeedRandomBytesWhileTheSourceFailsAndSaysSoOnce) {
  auto& log = capture_log(log::Level::Info);
  auto c = config();
  c.random = switchable_random;
  c.threads = 1;
  random_fails = false;
  InProcessServer server(c);
  ASSERT_TRUE(server);
  Fd client = udp_socket();
  const auto arrived = through(client.get(), server.port(), wireguard_message(1, 148));
  ASSERT_TRUE(arrived.has_value());

  // Handshake answers take random bytes under both versions (a v1 marker, v2 padding): without
  // them they would go out predictable, so they are dropped and counted.
  random_fails = true;
  const Bytes response = wireguard_message(2, 92, 0x33);
  for (int i = 0; i < 3; ++i) send_to_address(wireguard_.get(), arrived->from, response);
  EXPECT_TRUE(
      eventually([&] { return server->traffic().drops_of(stats::Drop::RandomSource) == 3; }));
  EXPECT_FALSE(receive_datagram(client.get(), 200ms).has_value());

  random_fails = false;
  send_to_address(wireguard_.get(), arrived->from, response);
  EXPECT_EQ(receive_datagram(client.get(), 2s), to_client(GetParam(), response));
  const std::string version = GetParam() == LwoVersion::V1 ? "v1" : "v2";
  EXPECT_EQ(log.messages(log::Level::Error),
            std::vector<std::string>{"lwo " + version +
                                     " to client: random source failed, dropping datagrams until "
                                     "it recovers: Resource temporarily unavailable (os error "
                                     "11)"});
}

TEST_P(LwoServer, DropsWhatIsNotWireguardWithoutASessionOrAnAnswerEachForItsCause) {
  using stats::Drop;
  InProcessServer server(config());
  ASSERT_TRUE(server);
  Fd stranger = udp_socket();
  const bool v2 = GetParam() == LwoVersion::V2;
  struct Junk {
    std::string what;
    Bytes datagram;
    Drop cause;
  };
  std::vector<Junk> junk = {
      {"empty", {}, Drop::InvalidInput},
      {"one byte", {0x01}, Drop::InvalidInput},
      {"type 0", Bytes(148, 0x00), Drop::InvalidInput},
      // Shorter than a transport message's header and tag: v2 sees its tag and rejects it, v1
      // restores it into no WireGuard message.
      {"transport message of 31 bytes", from_client(GetParam(), wireguard_message(4, 31)),
       v2 ? Drop::V2Reject : Drop::InvalidInput},
  };
  if (!v2) {
    // Too short for its type: the type byte stays disguised.
    junk.push_back({"initiation of 147 bytes", v1_wire(wireguard_message(1, 147), SERVER_KEY, 0),
                    Drop::InvalidInput});
  } else {
    Bytes retagged = v2_wire(wireguard_message(4, 32), 0, 0);
    retagged.push_back(0);
    junk.push_back({"tagged, 3 bytes", {0x00, 0x40, 0x00}, Drop::V2Reject});
    junk.push_back({"tagged initiation of 140 bytes", v2_wire(wireguard_message(1, 140), 0, 0),
                    Drop::V2Reject});
    junk.push_back({"tagged for another length", retagged, Drop::V2Reject});
  }
  stats::TrafficSnapshot expected;
  for (const auto& j : junk) {
    SCOPED_TRACE(j.what);
    send_to_port(stranger.get(), server.port(), j.datagram);
    expected.dropped(j.cause);
    EXPECT_TRUE(eventually([&] { return server->traffic().drops == expected.drops; }))
        << server->summary();
  }
  // A genuine message afterwards still passes: the junk left nothing behind.
  Fd client = udp_socket();
  const auto arrived = through(client.get(), server.port(), wireguard_message(1, 148));
  ASSERT_TRUE(arrived.has_value());
  EXPECT_EQ(arrived->bytes, wireguard_message(1, 148));
  EXPECT_FALSE(receive_with_sender(wireguard_.get(), 100ms).has_value());
  EXPECT_FALSE(receive_datagram(stranger.get(), 100ms).has_value());
  EXPECT_EQ(server->sessions_open(), 1u);
  EXPECT_EQ(server->traffic().drops, expected.drops);
}

TEST_P(LwoServer, TakesIpv4AndIpv6ClientsOnOneWildcardSocket) {
  Fd probe(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 loop6{};
  loop6.sin6_family = AF_INET6;
  loop6.sin6_addr = in6addr_loopback;
  if (probe.get() < 0 ||
      ::bind(probe.get(), reinterpret_cast<sockaddr*>(&loop6), sizeof loop6) != 0) {
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  auto c = config();
  c.listen = {udp::endpoint(asio::ip::address_v6::any(), 0)};
  InProcessServer server(c);
  ASSERT_TRUE(server);

  Fd v4 = udp_socket();
  ASSERT_TRUE(through(v4.get(), server.port(), wireguard_message(1, 148, 4)).has_value());
  loop6.sin6_port = htons(server.port());
  const Bytes wire = from_client(GetParam(), wireguard_message(1, 148, 6));
  ASSERT_EQ(::sendto(probe.get(), wire.data(), wire.size(), 0, reinterpret_cast<sockaddr*>(&loop6),
                     sizeof loop6),
            static_cast<ssize_t>(wire.size()));
  const auto from_v6 = receive_with_sender(wireguard_.get(), 2s);
  ASSERT_TRUE(from_v6.has_value());
  EXPECT_EQ(from_v6->bytes, wireguard_message(1, 148, 6));
  send_to_address(wireguard_.get(), from_v6->from, wireguard_message(2, 92));
  ASSERT_TRUE(wait_readable(probe.get(), 2s));
  Bytes answer(200);
  const ssize_t n = ::recv(probe.get(), answer.data(), answer.size(), 0);
  ASSERT_GT(n, 0);
  answer.resize(static_cast<std::size_t>(n));
  EXPECT_EQ(answer, to_client(GetParam(), wireguard_message(2, 92)));
  EXPECT_EQ(server->sessions_open(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Versions, LwoServer, testing::Values(LwoVersion::V1, LwoVersion::V2),
                         [](const auto& info) { return std::string(to_string(info.param)); });

TEST(LwoServerWorkers, ShareOnePortAndServeClientsOnEveryWorker) {
  Fd wireguard = udp_socket();
  auto c = config_for(ObfuscationMethod::Lwo, local_port(wireguard.get()));
  c.lwo_version = LwoVersion::V2;
  c.server_public_key = SERVER_KEY;
  c.threads = 4;
  c.listen = {loopback_endpoint(0), loopback_endpoint(0)};
  InProcessServer server(c);
  ASSERT_TRUE(server);
  ASSERT_NE(server.port(0), server.port(1));
  // Many source ports spread over the four workers' sockets; every one is served.
  std::vector<Fd> clients;
  for (int i = 0; i < 32; ++i) {
    clients.push_back(udp_socket());
    send_to_port(clients.back().get(), server.port(i % 2),
                 v2_wire(wireguard_message(1, 148, static_cast<std::uint8_t>(i)), 1, 0));
  }
  std::map<std::uint8_t, sockaddr_in> sessions;
  while (const auto arrived = receive_with_sender(wireguard.get(), 500ms)) {
    sessions[arrived->bytes[4] - 4] = arrived->from;
  }
  ASSERT_EQ(sessions.size(), 32u);
  for (auto& [i, from] : sessions)
    send_to_address(wireguard.get(), from, wireguard_message(4, 32, i));
  for (int i = 0; i < 32; ++i) {
    EXPECT_EQ(receive_datagram(clients[i].get(), 2s),
              v2_wire(wireguard_message(4, 32, static_cast<std::uint8_t>(i)), 0, 0))
        << "client " << i;
  }
}

// --- Answers that a listening socket cannot take ------------------------------------------

// Stands in for sendmmsg on the lwo worker's sends to clients: while `refusing`, it refuses the
// messages to `refused_port` (to anyone when 0) as a full socket does (EAGAIN); it notes the
// datagrams that it lets through, in order, with their client's port.
struct ClientSends {
  std::mutex mutex;
  bool refusing = false;
  std::uint16_t refused_port = 0;
  int socket = -1;  // the socket of the last refusal
  std::vector<std::pair<std::uint16_t, Bytes>> sent;
};
ClientSends client_sends;

int gated_sendmmsg(int fd, mmsghdr* messages, unsigned int count, int flags) {
  for (unsigned int m = 0; m < count; ++m) {
    const msghdr& header = messages[m].msg_hdr;
    const auto port = ntohs(static_cast<const sockaddr_in*>(header.msg_name)->sin_port);
    {
      std::lock_guard lock(client_sends.mutex);
      if (client_sends.refusing &&
          (client_sends.refused_port == 0 || client_sends.refused_port == port)) {
        client_sends.socket = fd;
        if (m > 0) return static_cast<int>(m);
        errno = EAGAIN;
        return -1;
      }
    }
    if (::sendmmsg(fd, &messages[m], 1, flags) != 1) return m > 0 ? static_cast<int>(m) : -1;
    std::lock_guard lock(client_sends.mutex);
    for (std::size_t i = 0; i < header.msg_iovlen; ++i) {
      const auto* bytes = static_cast<const std::uint8_t*>(header.msg_iov[i].iov_base);
      client_sends.sent.emplace_back(port, Bytes(bytes, bytes + header.msg_iov[i].iov_len));
    }
  }
  return static_cast<int>(count);
}

// Datagrams that the sessions received from WireGuard, counted as the worker takes them.
std::atomic<std::size_t> answers_taken{0};

asio::awaitable<std::expected<std::size_t, std::error_code>> counting_receive(
    udp::socket& socket, net::ReceiveBatch& batch, net::CoalescingState& coalescing,
    net::Pace pace) {
  auto received = co_await net::receive_batch(socket, batch, coalescing, pace);
  std::error_code unconnected;
  socket.remote_endpoint(unconnected);
  if (received && !unconnected) answers_taken += *received;
  co_return received;
}

class LwoServerBacklog : public ::testing::Test {
 protected:
  void SetUp() override {
    std::lock_guard lock(client_sends.mutex);
    client_sends.refusing = false;
    client_sends.refused_port = 0;
    client_sends.socket = -1;
    client_sends.sent.clear();
    answers_taken = 0;
  }

  server::ServerConfig config() {
    auto c = config_for(ObfuscationMethod::Lwo, local_port(wireguard_.get()));
    c.lwo_version = LwoVersion::V2;
    c.server_public_key = SERVER_KEY;
    c.threads = 1;  // every client behind one listening socket
    c.send_to_clients = gated_sendmmsg;
    c.receive = counting_receive;
    return c;
  }

  // A client with its session: WireGuard's address for it.
  sockaddr_in open_session(int client, std::uint16_t server_port) {
    send_to_port(client, server_port, v2_wire(wireguard_message(1, 148), 0, 0));
    const auto arrived = receive_with_sender(wireguard_.get(), 2s);
    if (!arrived) ADD_FAILURE() << "no session";
    return arrived ? arrived->from : sockaddr_in{};
  }

  void refuse(std::uint16_t port) {
    std::lock_guard lock(client_sends.mutex);
    client_sends.refusing = true;
    client_sends.refused_port = port;
  }
  // Lets every send through again, and tells the socket's waiting sends as the system tells
  // them when a full socket drains: by a datagram of its own that leaves it (to a sink here).
  void let_through() {
    int socket = -1;
    {
      std::lock_guard lock(client_sends.mutex);
      client_sends.refusing = false;
      socket = client_sends.socket;
    }
    ASSERT_GE(socket, 0) << "nothing was refused";
    const auto to = loopback(local_port(sink_.get()));
    ASSERT_EQ(
        ::sendto(socket, "", 0, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to), sizeof to),
        0);
  }
  std::vector<std::pair<std::uint16_t, Bytes>> sent() {
    std::lock_guard lock(client_sends.mutex);
    return client_sends.sent;
  }

  Fd wireguard_ = udp_socket();
  Fd sink_ = udp_socket();
};

TEST_F(LwoServerBacklog, SendsNothingPastTheAnswersItHoldsSoTheyLeaveInTheirOrder) {
  InProcessServer server(config());
  ASSERT_TRUE(server);
  Fd first = udp_socket();
  Fd second = udp_socket();
  const auto first_session = open_session(first.get(), server.port());
  const auto second_session = open_session(second.get(), server.port());

  // The socket refuses the answer to the first client: it waits in the backlog. The answer to
  // the second, which the socket would take, comes after it and must not overtake it.
  refuse(local_port(first.get()));
  const Bytes to_first = wireguard_message(4, 48, 0x10);
  const Bytes to_second = wireguard_message(4, 48, 0x20);
  send_to_address(wireguard_.get(), first_session, to_first);
  ASSERT_TRUE(eventually([] { return answers_taken == 1; }));
  send_to_address(wireguard_.get(), second_session, to_second);
  ASSERT_TRUE(eventually([] { return answers_taken == 2; }));
  let_through();

  EXPECT_EQ(receive_datagram(first.get(), 2s), v2_wire(to_first, 0, 0));
  EXPECT_EQ(receive_datagram(second.get(), 2s), v2_wire(to_second, 0, 0));
  // Noted once they left: the clients may have them first.
  ASSERT_TRUE(eventually([&] { return sent().size() == 2; }));
  using Sent = std::vector<std::pair<std::uint16_t, Bytes>>;
  EXPECT_EQ(sent(), (Sent{{local_port(first.get()), v2_wire(to_first, 0, 0)},
                          {local_port(second.get()), v2_wire(to_second, 0, 0)}}));
  EXPECT_TRUE(
      eventually([&] { return server->traffic().datagrams_to(stats::Way::ToClient) == 2; }));
  EXPECT_EQ(server->traffic().drops_of(stats::Drop::SendFailure), 0u);
}

TEST_F(LwoServerBacklog, KeepsTwoReceivesWorthOfBytesForASocketThatTakesNothingAndDropsTheRest) {
  InProcessServer server(config());
  ASSERT_TRUE(server);
  constexpr std::size_t CLIENTS = 24;
  constexpr std::size_t SIZE = 60000;
  // What a listening socket's backlog holds: two receives of coalesced runs, each of
  // COALESCED_BATCH_SIZE messages of up to a slot's size.
  constexpr std::size_t KEPT =
      2 * net::COALESCED_BATCH_SIZE * lwo::DATAGRAM_BUFFER_SIZE / SIZE;  // 17
  static_assert(KEPT < CLIENTS);
  std::vector<Fd> clients;
  std::vector<sockaddr_in> sessions;
  for (std::size_t i = 0; i < CLIENTS; ++i) {
    clients.push_back(udp_socket());
    sessions.push_back(open_session(clients.back().get(), server.port()));
  }
  refuse(0);
  for (std::size_t i = 0; i < CLIENTS; ++i) {
    send_to_address(wireguard_.get(), sessions[i],
                    wireguard_message(4, SIZE, static_cast<std::uint8_t>(i)));
  }
  ASSERT_TRUE(eventually([] { return answers_taken == CLIENTS; }));
  EXPECT_TRUE(eventually([&] {
    return server->traffic().drops_of(stats::Drop::SendFailure) == CLIENTS - KEPT;
  })) << server->summary();
  let_through();

  // What was kept arrives whole, each answer at its own client.
  EXPECT_TRUE(
      eventually([&] { return server->traffic().datagrams_to(stats::Way::ToClient) == KEPT; }));
  std::size_t arrived = 0;
  for (std::size_t i = 0; i < CLIENTS; ++i) {
    if (const auto answer = receive_datagram(clients[i].get(), 50ms)) {
      EXPECT_EQ(*answer, v2_wire(wireguard_message(4, SIZE, static_cast<std::uint8_t>(i)), 0, 0));
      ++arrived;
    }
  }
  EXPECT_EQ(arrived, KEPT);
}

}  // namespace
}  // namespace quillon::test::server_side
