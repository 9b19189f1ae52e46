// SPDX-License-Identifier: MIT
#include "forwarder/udp2tcp.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <functional>
#include <thread>

#include "forwarder_run.hpp"
#include "support/capabilities.hpp"
#include "support/log_capture.hpp"
#include "support/loopback.hpp"

namespace quillon::forwarder {
namespace {

using namespace std::chrono_literals;
using log::Level;
using test::Bytes;
using test::bytes_of;
using Kind = Udp2TcpError::Kind;
using CreateResult = std::expected<Udp2TcpForwarder, Udp2TcpError>;

// Tests a forwarder that takes datagrams from one UDP client and sends them over TCP, each behind
// a two-byte big-endian length. The creation tests drive the coroutine to its end on a local
// io_context through create(), then inspect the sockets, the log and the errors. The run tests
// leave the forwarder on ForwarderRun's thread while the test thread plays client and server with
// blocking loopback sockets. Since the two threads run side by side, a test waits for a frame, a
// state or the run's end before it checks what depends on it.
asio::awaitable<void> create_into(std::optional<CreateResult>* out, asio::ip::udp::endpoint listen,
                                  asio::ip::tcp::endpoint forward, TcpSocketOptions options) {
  out->emplace(co_await Udp2TcpForwarder::create(listen, forward, options,
                                                 ForwardBuffers::allocate().value()));
}

// Runs `create` to its end on `io`.
CreateResult create(asio::io_context& io, asio::ip::udp::endpoint listen,
                    asio::ip::tcp::endpoint forward, TcpSocketOptions options = {}) {
  std::optional<CreateResult> result;
  asio::co_spawn(io, create_into(&result, listen, forward, options), asio::detached);
  // Returns as soon as creation has finished and no work is left; the five seconds merely bound a
  // creation that hangs.
  io.run_for(5s);
  // Clears the stopped state so that the caller can run the context again.
  io.restart();
  // Empty after the time limit, or when the coroutine threw, since detached discards the
  // exception.
  if (!result) throw std::runtime_error("create did not complete");
  return std::move(*result);
}

// Port 0 lets the system pick a free port, so tests do not depend on a fixed one.
const asio::ip::udp::endpoint ANY_LOCAL_PORT{asio::ip::address_v4::loopback(), 0};

int socket_option(int fd, int name) {
  // Stays -1 when the call fails, which matches none of the values the tests expect.
  int value = -1;
  socklen_t length = sizeof value;
  ::getsockopt(fd, SOL_SOCKET, name, &value, &length);
  return value;
}

TEST(Udp2TcpCreate, BindsTheListeningAddressAndLogsThePortTheSystemChose) {
  auto& log = test::capture_log(Level::Info);
  asio::io_context io;
  // Nothing needs to listen on port 9: creation opens the TCP socket but does not connect it.
  const auto forwarder = create(io, ANY_LOCAL_PORT, {asio::ip::address_v4::loopback(), 9});
  ASSERT_TRUE(forwarder) << forwarder.error().chained_text();
  const auto address = forwarder->local_udp_address();
  ASSERT_TRUE(address);
  EXPECT_NE(address->port(), 0);
  // Compares the whole list, so a second Info message would fail the test as well.
  EXPECT_EQ(log.messages(Level::Info),
            std::vector<std::string>{"Listening on 127.0.0.1:" + std::to_string(address->port()) +
                                     "/UDP"});
}

TEST(Udp2TcpCreate, OpensTheTcpSocketInTheForwardAddressFamily) {
  test::capture_log(Level::Info);
  struct Case {
    asio::ip::address server;
    int domain;
  };
  // The UDP side listens on IPv4 in both cases; the server's address alone decides the family of
  // the TCP socket.
  for (const auto& c : {Case{asio::ip::address_v4::loopback(), AF_INET},
                        Case{asio::ip::address_v6::loopback(), AF_INET6}}) {
    SCOPED_TRACE(c.domain);
    asio::io_context io;
    const auto forwarder = create(io, ANY_LOCAL_PORT, {c.server, 9});
    ASSERT_TRUE(forwarder);
    EXPECT_EQ(socket_option(forwarder->tcp_descriptor(), SO_DOMAIN), c.domain);
    EXPECT_EQ(socket_option(forwarder->tcp_descriptor(), SO_TYPE), SOCK_STREAM);
  }
}

TEST(Udp2TcpCreate, FailsWithUdpBindFailedWhenTheListeningPortIsTaken) {
  test::capture_log(Level::Info);
  // Keeps the port bound until the test ends, so the forwarder's bind must collide with it.
  const auto taken = test::udp_socket();
  const std::uint16_t port = test::local_port(taken.get());
  asio::io_context io;
  const auto forwarder =
      create(io, {asio::ip::address_v4::loopback(), port}, {asio::ip::address_v4::loopback(), 9});
  ASSERT_FALSE(forwarder);
  EXPECT_EQ(forwarder.error().kind(), Kind::UdpBindFailed);
  EXPECT_EQ(forwarder.error().message(), "Failed to bind UDP socket locally");
  EXPECT_EQ(forwarder.error().chained_text(),
            "Failed to bind UDP socket locally\nCaused by: Address already in use (os error 98)");
}

TEST(Udp2TcpCreate, FailsWithTheMarkErrorAndBindsNothingWhenTheMarkIsRefused) {
  test::capture_log(Level::Info);
  // A port that is free now: the failed creation must leave it free.
  std::uint16_t port = 0;
  {
    // Closed at the end of this scope, which frees the port again before creation is tried.
    const auto probe = test::udp_socket();
    port = test::local_port(probe.get());
  }
  TcpSocketOptions options;
  options.fwmark = 1;
  asio::io_context io;
  std::optional<CreateResult> forwarder;
  {
    // The capabilities are dropped for the calling thread, which works because create() runs the
    // coroutine on this same thread.
    test::WithoutMarkCapabilities without;
    forwarder.emplace(create(io, {asio::ip::address_v4::loopback(), port},
                             {asio::ip::address_v4::loopback(), 9}, options));
  }
  ASSERT_FALSE(*forwarder);
  EXPECT_EQ(forwarder->error().kind(), Kind::OptionFailed);
  EXPECT_EQ(forwarder->error().message(), "Failed to get/set SO_MARK");
  // The option error is kept inside the forwarder's error, so the option that failed can still be
  // told apart.
  ASSERT_TRUE(forwarder->error().option_error());
  EXPECT_EQ(forwarder->error().option_error()->kind(), SocketOptionError::Kind::SoMark);
  // Binding the port again succeeds just when the failed creation has left no UDP socket on it.
  EXPECT_TRUE(test::udp_port_free(port));
}

TEST(Udp2TcpRun, ReturnsTcpConnectFailedWhenTheServerRefusesAndLogsNothingAfterConnecting) {
  auto& log = test::capture_log(Level::Info);
  // Holds its port for the whole test without listening, so the connection attempt is refused
  // rather than reaching some other program.
  test::RefusingPort refusing;
  test::ForwarderRun run({asio::ip::address_v4::loopback(), refusing.port()},
                         test::plain_options());
  const auto client = test::udp_socket();
  // The forwarder connects after its first datagram, so this is what sets off the refused attempt.
  test::send_datagram(client.get(), run.port(), bytes_of("hello"));
  const auto result = run.wait();
  // The outer optional says whether the run ended in time; the expected inside says how it ended.
  ASSERT_TRUE(result.has_value()) << "run did not end";
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().kind(), Kind::TcpConnectFailed);
  EXPECT_EQ(run.connection(), ConnectionState::Closed);
  EXPECT_EQ(
      result->error().chained_text(),
      "Failed to connect to TCP forward address\nCaused by: Connection refused (os error 111)");
  const std::string client_text = "127.0.0.1:" + std::to_string(test::local_port(client.get()));
  const std::string server_text = "127.0.0.1:" + std::to_string(refusing.port());
  std::vector<std::string> messages;
  for (const auto& line : log.lines()) messages.push_back(line.message);
  // An exact comparison checks the order too, and that nothing follows the connection attempt.
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "Listening on 127.0.0.1:" + std::to_string(run.port()) + "/UDP",
                          "Incoming connection from " + client_text + "/UDP",
                          "Connecting to " + server_text + "/TCP",
                      }));
}

TEST(Udp2TcpRun, ForwardsThePeekedFirstDatagramAsTheFirstFrameAndQueuedOnesAfterIt) {
  auto& log = test::capture_log(Level::Debug);
  test::TcpServer server;
  test::ForwarderRun run(server.endpoint(), test::plain_options());
  const auto client = test::udp_socket();
  // Three datagrams before the server has even accepted: they wait in the UDP socket's queue.
  test::send_datagram(client.get(), run.port(), bytes_of("one"));
  test::send_datagram(client.get(), run.port(), bytes_of("two"));
  test::send_datagram(client.get(), run.port(), bytes_of("three"));
  const auto connection = server.accept();
  ASSERT_GE(connection.get(), 0);
  // Each frame is two length bytes plus the text: 2+3, 2+3 and 2+5, 17 bytes in all. Reading them
  // as one run shows that "one" is neither lost nor sent twice.
  EXPECT_EQ(test::read_bytes(connection.get(), 5 + 5 + 7),
            (Bytes{0x00, 0x03, 'o', 'n', 'e', 0x00, 0x03, 't', 'w', 'o', 0x00, 0x05, 't', 'h', 'r',
                   'e', 'e'}));
  EXPECT_TRUE(log.contains("Connected to 127.0.0.1:" + std::to_string(server.port()) + "/TCP"));
  // This line is logged at Debug, which is why the test captures at that level.
  EXPECT_TRUE(log.contains("TCP_NODELAY: true"));
}

TEST(Udp2TcpRun, HearsOnlyTheFirstClientOnceForwarding) {
  test::capture_log(Level::Info);
  test::TcpServer server;
  test::ForwarderRun run(server.endpoint(), test::plain_options());
  const auto client = test::udp_socket();
  const auto stranger = test::udp_socket();
  test::send_datagram(client.get(), run.port(), bytes_of("mine"));
  const auto connection = server.accept();
  ASSERT_EQ(test::read_bytes(connection.get(), 6), (Bytes{0x00, 0x04, 'm', 'i', 'n', 'e'}));
  // The UDP socket is connected to the client by the time the server's frame comes back.
  test::write_bytes(connection.get(), test::frame_of(bytes_of("back")));
  // Waiting for this datagram fixes the order: a stranger's datagram that arrived before the UDP
  // socket was connected could already sit in its queue, and connecting does not remove it.
  ASSERT_EQ(test::receive_datagram(client.get(), 2s), bytes_of("back"));

  // Sent before the client's datagram, so if the stranger were heard, its frame would come first
  // and the next read would not match.
  test::send_datagram(stranger.get(), run.port(), bytes_of("other"));
  test::send_datagram(client.get(), run.port(), bytes_of("again"));
  EXPECT_EQ(test::read_bytes(connection.get(), 7), (Bytes{0x00, 0x05, 'a', 'g', 'a', 'i', 'n'}));
  // A short silence shows that the stranger's datagram does not arrive late either.
  EXPECT_TRUE(test::read_bytes(connection.get(), 1, 200ms).empty());
}

// Whether `condition` holds within `timeout`, looked at every millisecond.
bool becomes(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before the deadline, so it gets at least one look even with a timeout
  // of zero.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The state as another thread reads it while the forwarder runs: waiting for the client,
// connecting while the server's accept queue is full, connected once a place is free, closed
// when the server ends the connection.
TEST(Udp2TcpRun, TheConnectionStateGoesFromWaitingThroughConnectingAndConnectedToClosed) {
  test::capture_log(Level::Info);
  test::TcpServer server(0);
  const test::Fd filler(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const auto address = test::loopback(server.port());
  // The kernel completes this connection without an accept. Left waiting there, it occupies the
  // queue and keeps the forwarder's own attempt pending.
  ASSERT_EQ(::connect(filler.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address),
            0);
  test::ForwarderRun run(server.endpoint(), test::plain_options());
  EXPECT_EQ(run.connection(), ConnectionState::WaitingForClient);

  const auto client = test::udp_socket();
  test::send_datagram(client.get(), run.port(), bytes_of("hello"));
  // The state changes on the forwarder's thread some time after the datagram is sent, so it is
  // polled. Connecting is then stable, because the full queue holds it there.
  ASSERT_TRUE(becomes([&] { return run.connection() != ConnectionState::WaitingForClient; }));
  EXPECT_EQ(run.connection(), ConnectionState::Connecting);
  // On loopback an attempt that could succeed would be through long before this pause ends.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(run.connection(), ConnectionState::Connecting) << "connected through a full queue";

  // Taking the filler frees the place; the forwarder's next SYN gets through.
  EXPECT_GE(server.accept().get(), 0);
  // The kernel repeats a dropped SYN after about a second, so this accept can take noticeably
  // longer than the one before.
  auto connection = server.accept();
  ASSERT_GE(connection.get(), 0);
  EXPECT_EQ(test::read_bytes(connection.get(), 7), (Bytes{0x00, 0x05, 'h', 'e', 'l', 'l', 'o'}));
  EXPECT_TRUE(becomes([&] { return run.connection() == ConnectionState::Connected; }));

  // Closing the server's end makes the run finish. The test checks that it ended and what state it
  // left, not whether the result was a success.
  connection.reset();
  const auto result = run.wait();
  ASSERT_TRUE(result.has_value()) << "run did not end";
  EXPECT_EQ(run.connection(), ConnectionState::Closed);
}

TEST(Udp2TcpRun, ClosesTheUdpSocketWhenCancelledWhileWaitingForTheFirstDatagram) {
  test::capture_log(Level::Info);
  std::uint16_t port = 0;
  {
    // No datagram is sent, so the forwarder does not get as far as connecting and no server is
    // needed.
    test::ForwarderRun run({asio::ip::address_v4::loopback(), 9}, test::plain_options());
    port = run.port();
    EXPECT_FALSE(test::udp_port_free(port));
  }  // cancelled here
  // No polling is needed: the destructor has cancelled the run and joined its thread, so the
  // socket must be closed by now.
  EXPECT_TRUE(test::udp_port_free(port));
}

}  // namespace
}  // namespace quillon::forwarder
