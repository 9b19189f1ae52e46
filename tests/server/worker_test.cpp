// SPDX-License-Identifier: MIT
// What the workers of both methods do alike, lwo (v2) and udp-over-tcp, in this process: a
// session that only WireGuard keeps busy stays open; datagrams that WireGuard's closed port
// refuses are counted as such, with one warning; and the receive loops' failures, injected
// through the workers' receive: a transient one pauses the loop with one line, a refusal that a
// session socket reports is counted, any other failure ends the worker and the server with it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/os_error.hpp"
#include "support/fixtures.hpp"
#include "support/server.hpp"

namespace quillon::test::server_side {
namespace {

using Method = ObfuscationMethod;
using stats::Drop;
using stats::Way;

// A client of the server: lwo v2 datagrams from a UDP socket, or frames on a TCP connection.
class MethodClient {
 public:
  MethodClient(Method method, std::uint16_t server_port)
      : method_(method),
        port_(server_port),
        fd_(method == Method::Lwo ? udp_socket() : connect_to(server_port)) {}

  void send(const Bytes& plain) {
    if (method_ == Method::Lwo) {
      send_to_port(fd_.get(), port_, v2_wire(plain, 0, 0));
    } else {
      write_bytes(fd_.get(), frame_of(plain));
    }
  }
  // Whether WireGuard's transport message `plain` arrives next, in the method's form.
  bool receives(const Bytes& plain, std::chrono::milliseconds timeout = 2s) {
    if (method_ == Method::Lwo) return receive_datagram(fd_.get(), timeout) == v2_wire(plain, 0, 0);
    const Bytes frame = frame_of(plain);
    return read_bytes(fd_.get(), frame.size(), timeout) == frame;
  }

 private:
  Method method_;
  std::uint16_t port_;
  Fd fd_;
};

server::ServerConfig config_of(Method method, std::uint16_t forward_port) {
  auto c = config_for(method, forward_port);
  c.lwo_version = LwoVersion::V2;
  c.server_public_key = SERVER_KEY;
  c.threads = 1;  // one worker: its lines and counts are exact
  return c;
}

// A port on 127.0.0.1 where nothing listens (bound a moment ago, then closed).
std::uint16_t closed_port() {
  const Fd probe = udp_socket();
  return local_port(probe.get());
}

class EveryMethod : public ::testing::TestWithParam<Method> {
 protected:
  Fd wireguard_ = udp_socket();
};

TEST_P(EveryMethod, KeepsASessionOpenWhileOnlyWireguardTalks) {
  auto c = config_of(GetParam(), local_port(wireguard_.get()));
  c.idle_timeout = 300ms;
  InProcessServer server(c);
  ASSERT_TRUE(server);
  MethodClient client(GetParam(), server.port());
  client.send(wireguard_message(1, 148));
  const auto arrived = receive_with_sender(wireguard_.get(), 2s);
  ASSERT_TRUE(arrived.has_value());

  // WireGuard keeps sending for three idle timeouts while the client stays silent (a download):
  // every answer reaches the client, on the session that its first datagram opened.
  const auto until = std::chrono::steady_clock::now() + 3 * c.idle_timeout;
  for (std::uint8_t i = 0; std::chrono::steady_clock::now() < until; ++i) {
    const Bytes answer = wireguard_message(4, 64, i);
    send_to_address(wireguard_.get(), arrived->from, answer);
    ASSERT_TRUE(client.receives(answer)) << "answer " << int{i};
    std::this_thread::sleep_for(40ms);
  }
  EXPECT_EQ(server->sessions_open(), 1u);
  // Silent both ways, the session is closed for idleness.
  EXPECT_TRUE(eventually([&] { return server->sessions_open() == 0; }, 3s));
}

// Before, sendmmsg dropped the system's report of each refusal, and a server in front of a
// stopped WireGuard counted every datagram as delivered, with no line.
TEST_P(EveryMethod, CountsWhatAClosedWireguardPortRefusesAsUnreachableWithOneWarning) {
  auto& log = capture_log(log::Level::Info);
  const std::uint16_t forward = closed_port();
  InProcessServer server(config_of(GetParam(), forward));
  ASSERT_TRUE(server);
  MethodClient client(GetParam(), server.port());
  constexpr int DATAGRAMS = 300;
  for (int i = 0; i < DATAGRAMS; ++i) {
    client.send(wireguard_message(4, 64, static_cast<std::uint8_t>(i)));
    // In steps that no socket buffer on the way can overflow.
    if (i % 50 == 49) {
      ASSERT_TRUE(eventually([&] {
        return server->traffic().drops_of(Drop::WireGuardUnreachable) ==
               static_cast<std::uint64_t>(i + 1);
      })) << server->summary();
    }
  }
  const auto traffic = server->traffic();
  EXPECT_EQ(traffic.datagrams_to(Way::ToServer), 0u);
  EXPECT_EQ(traffic.bytes_to(Way::ToServer), 0u);
  EXPECT_EQ(traffic.drops_of(Drop::SendFailure), 0u);
  // One line per interval, with the datagrams of its first batch.
  const auto warnings = log.messages(log::Level::Warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(
      warnings[0].starts_with("WireGuard unreachable at 127.0.0.1:" + std::to_string(forward) +
                              ": Connection refused (os error 111) ("))
      << warnings[0];
  EXPECT_TRUE(warnings[0].ends_with(" datagrams dropped since the last warning)")) << warnings[0];
  EXPECT_NE(server->summary().find(", WireGuard unreachable 300"), std::string::npos)
      << server->summary();

  // WireGuard listens again: the session's datagrams reach it and count as delivered.
  Fd wireguard = udp_socket(forward);
  if (wireguard.get() < 0) GTEST_SKIP() << "port " << forward << " was taken meanwhile";
  const Bytes data = wireguard_message(4, 64, 0x77);
  client.send(data);
  const auto arrived = receive_with_sender(wireguard.get(), 2s);
  ASSERT_TRUE(arrived.has_value());
  EXPECT_EQ(arrived->bytes, data);
  EXPECT_TRUE(eventually([&] { return server->traffic().datagrams_to(Way::ToServer) == 1; }));
  EXPECT_EQ(server->traffic().drops_of(Drop::WireGuardUnreachable), 300u);
}

// --- Receive failures ---------------------------------------------------------------------------

enum class Socket { Listening, Session };

// Stands in for net::receive_batch and fails the calls on one kind of socket numbered from
// `first` (1 is the first call) to `first + count - 1` with `error`. Set before the server
// starts; the worker's thread counts.
struct ReceiveFaults {
  Socket socket = Socket::Listening;
  int first = 0;
  int count = 0;
  std::error_code error;
  std::atomic<int> calls{0};
};
ReceiveFaults receive_faults;

asio::awaitable<std::expected<std::size_t, std::error_code>> faulty_receive(
    udp::socket& socket, net::ReceiveBatch& batch, net::CoalescingState& coalescing,
    net::Pace pace) {
  std::error_code unconnected;
  socket.remote_endpoint(unconnected);
  const Socket kind = unconnected ? Socket::Listening : Socket::Session;
  if (kind == receive_faults.socket) {
    const int call = ++receive_faults.calls;
    if (call >= receive_faults.first && call < receive_faults.first + receive_faults.count) {
      co_return std::unexpected(receive_faults.error);
    }
  }
  co_return co_await net::receive_batch(socket, batch, coalescing, pace);
}

TEST_P(EveryMethod, ReceiveFailuresPauseWithOneLineOrAreCountedOrEndTheServer) {
  enum class Outcome { Paused, Counted, Failed };
  const struct {
    Socket socket;
    int error;
    int count;
    Outcome outcome;
  } cases[] = {
      {Socket::Listening, ENOBUFS, 3, Outcome::Paused},
      {Socket::Listening, EIO, 1, Outcome::Failed},
      {Socket::Session, ENOMEM, 3, Outcome::Paused},
      // A session socket reports the refusal of a datagram it sent earlier.
      {Socket::Session, ECONNREFUSED, 1, Outcome::Counted},
      {Socket::Session, EBADF, 1, Outcome::Failed},
  };
  const std::string wireguard_at = "127.0.0.1:" + std::to_string(local_port(wireguard_.get()));
  for (const auto& c : cases) {
    // A udp-over-tcp worker receives datagrams on its session sockets only.
    if (GetParam() == Method::UdpOverTcp && c.socket == Socket::Listening) continue;
    const std::error_code error(c.error, std::system_category());
    SCOPED_TRACE(os::error_name(c.error));
    auto& log = capture_log(log::Level::Info);
    log.clear();
    receive_faults.socket = c.socket;
    receive_faults.first = 1;
    receive_faults.count = c.count;
    receive_faults.error = error;
    receive_faults.calls = 0;
    auto config = config_of(GetParam(), local_port(wireguard_.get()));
    config.receive = faulty_receive;
    InProcessServer server(config);
    ASSERT_TRUE(server);
    const std::string label =
        c.socket == Socket::Listening
            ? "listening socket 127.0.0.1:" + std::to_string(server.port()) + "/udp"
            : "session sockets to WireGuard at " + wireguard_at;
    MethodClient client(GetParam(), server.port());
    client.send(wireguard_message(1, 148));

    if (c.outcome == Outcome::Failed) {
      EXPECT_TRUE(eventually([&] { return server->failed(); }));
      EXPECT_EQ(log.messages(log::Level::Error),
                std::vector<std::string>{"Worker 0 failed: " + label +
                                         ": recv_from failed: " + os::error_text(error)});
      continue;
    }
    // The loop goes on: the client's datagram and WireGuard's answer both pass.
    const auto arrived = receive_with_sender(wireguard_.get(), 2s);
    ASSERT_TRUE(arrived.has_value());
    const Bytes answer = wireguard_message(4, 48, 0x21);
    send_to_address(wireguard_.get(), arrived->from, answer);
    EXPECT_TRUE(client.receives(answer));
    EXPECT_FALSE(server->failed());
    if (c.outcome == Outcome::Paused) {
      EXPECT_EQ(log.messages(log::Level::Error),
                std::vector<std::string>{label +
                                         ": recv_from failed, retrying: " + os::error_text(error)});
    } else {
      EXPECT_TRUE(log.messages(log::Level::Error).empty());
      EXPECT_EQ(log.messages(log::Level::Warn),
                std::vector<std::string>{"WireGuard unreachable at " + wireguard_at +
                                         ": Connection refused (os error 111) (1 datagrams "
                                         "dropped since the last warning)"});
      EXPECT_EQ(server->traffic().drops_of(Drop::WireGuardUnreachable), 1u);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Methods, EveryMethod, testing::Values(Method::Lwo, Method::UdpOverTcp),
                         [](const auto& info) {
                           return info.param == Method::Lwo ? std::string("LwoV2")
                                                            : std::string("UdpOverTcp");
                         });

}  // namespace
}  // namespace quillon::test::server_side
