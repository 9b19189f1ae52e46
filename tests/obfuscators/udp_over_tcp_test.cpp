// SPDX-License-Identifier: MIT
#include "obfuscators/udp_over_tcp.hpp"

#include <gtest/gtest.h>

#include <future>

#include "obfuscators/factory.hpp"
#include "support/capabilities.hpp"
#include "support/log_capture.hpp"
#include "support/loopback.hpp"
#include "support/unstopped_run.hpp"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using log::Level;
using test::Bytes;
using test::bytes_of;

Config config_for(std::uint16_t server_port, bool ipv6 = false) {
  Config config;
  config.method = ObfuscationMethod::UdpOverTcp;
  if (ipv6) {
    config.server_ipv6 = asio::ip::address_v6::loopback();
  } else {
    config.server_ipv4 = asio::ip::address_v4::loopback();
  }
  config.server_port = server_port;
  return config;
}

// Records the failure here with the error's text, because gtest's ASSERT macros cannot be used in
// a function that returns a value. The null result still has to be checked by the caller before
// use.
std::unique_ptr<Obfuscator> create_or_fail(const Config& config) {
  auto obfuscator = create_obfuscator(config);
  if (!obfuscator) {
    ADD_FAILURE() << "creation failed: " << obfuscator.error().display();
    return nullptr;
  }
  return std::move(*obfuscator);
}

// A failed getsockopt leaves the initial -1, which equals none of the families or types expected
// below, so the caller's comparison fails without a separate check.
int socket_option(int fd, int name) {
  int value = -1;
  socklen_t length = sizeof value;
  ::getsockopt(fd, SOL_SOCKET, name, &value, &length);
  return value;
}

// `run` on a thread of its own, so that the test can act while it blocks.
class Running {
 public:
  Running(Obfuscator& obfuscator, StopFlag stop)
      : outcome_(
            std::async(std::launch::async, [&obfuscator, stop] { return obfuscator.run(stop); })) {}
  // After a successful wait() the future is no longer valid and nothing happens here. A test that
  // leaves early through an ASSERT gives its run up to 10 s to end.
  ~Running() {
    if (outcome_.valid() && outcome_.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "run did not return";
      std::abort();  // a blocked run cannot be joined; end the test process instead of hanging
    }
  }
  // An empty result means the run was still going at the timeout; the future is kept, so wait may
  // be called again. The outcome itself can be taken only once.
  std::optional<RunOutcome> wait(std::chrono::milliseconds timeout = 5s) {
    if (outcome_.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    return outcome_.get();
  }

 private:
  // The last future of a std::async task blocks in its own destructor until the task ends, hence
  // the bounded wait in ~Running before this member is destroyed.
  std::future<RunOutcome> outcome_;
};

StopFlag fresh_stop_flag(bool value = false) {
  return std::make_shared<std::atomic<bool>>(value);
}

// Nothing has to listen on port 9, since creation does not connect: the refused connection further
// down shows up only in run.
TEST(UdpOverTcpObfuscator, GivesTheTcpDescriptorInTheSlotOfTheServersFamily) {
  test::capture_log(Level::Info);
  for (const bool ipv6 : {false, true}) {
    SCOPED_TRACE(ipv6 ? "IPv6 server" : "IPv4 server");
    const auto obfuscator = create_or_fail(config_for(9, ipv6));
    ASSERT_TRUE(obfuscator);
    const int real = ipv6 ? obfuscator->server_fd_ipv6() : obfuscator->server_fd_ipv4();
    const int other = ipv6 ? obfuscator->server_fd_ipv4() : obfuscator->server_fd_ipv6();
    EXPECT_EQ(other, -1);
    ASSERT_GE(real, 0);
    EXPECT_EQ(socket_option(real, SO_DOMAIN), ipv6 ? AF_INET6 : AF_INET);
    EXPECT_EQ(socket_option(real, SO_TYPE), SOCK_STREAM);
    // The listening port that the system chose, on 127.0.0.1.
    EXPECT_NE(obfuscator->local_udp_port(), 0);
    // The UDP port is already held after creation, before any run, so a client can be pointed at
    // it early.
    EXPECT_FALSE(test::udp_port_free(obfuscator->local_udp_port()));
  }
}

TEST(UdpOverTcpObfuscator, FailsToCreateWithTheForwardersTextWhenTheListeningPortIsTaken) {
  test::capture_log(Level::Info);
  // Stays open to the end of the test, which keeps its port occupied while creation tries to bind
  // it.
  const auto taken = test::udp_socket();
  auto config = config_for(9);
  config.listen_port = test::local_port(taken.get());
  const auto obfuscator = create_obfuscator(config);
  ASSERT_FALSE(obfuscator);
  EXPECT_EQ(obfuscator.error().kind(), ObfuscatorError::Kind::Other);
  EXPECT_EQ(obfuscator.error().display(), "Failed to bind UDP socket locally");
}

TEST(UdpOverTcpObfuscator, FailsToCreateWithTheMarkTextWhenTheMarkIsRefused) {
  test::capture_log(Level::Info);
  auto config = config_for(9);
  config.fwmark = 1;
  // Linux ties setting SO_MARK to a network capability, so this makes a test run as root take the
  // refused path too. It must be in force before creation, where the mark is applied.
  test::WithoutMarkCapabilities without;
  const auto obfuscator = create_obfuscator(config);
  ASSERT_FALSE(obfuscator);
  EXPECT_EQ(obfuscator.error().kind(), ObfuscatorError::Kind::Other);
  EXPECT_EQ(obfuscator.error().display(), "Failed to get/set SO_MARK");
}

TEST(UdpOverTcpObfuscator, ReturnsAfterTheFirstSleepWhenTheStopFlagIsAlreadySet) {
  test::capture_log(Level::Info);
  const auto obfuscator = create_or_fail(config_for(9));
  ASSERT_TRUE(obfuscator);
  const std::uint16_t port = obfuscator->local_udp_port();
  const auto started = std::chrono::steady_clock::now();
  Running running(*obfuscator, fresh_stop_flag(true));
  EXPECT_EQ(running.wait(), RunOutcome::Finished);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  // A loop that read the flag before its first sleep would return at once and miss the lower
  // bound.
  EXPECT_GE(elapsed, 190ms);
  EXPECT_LT(elapsed, 1s);
  EXPECT_TRUE(test::udp_port_free(port));
  // A second run has nothing left to relay: it returns without waiting for a stop flag.
  EXPECT_EQ(test::run_unstopped(*obfuscator), RunOutcome::Finished);
  EXPECT_EQ(obfuscator->local_udp_port(), port);
}

TEST(UdpOverTcpObfuscator, StopsWithinAPeriodOfTheFlagWhileWaitingForTheFirstDatagram) {
  test::capture_log(Level::Info);
  const auto obfuscator = create_or_fail(config_for(9));
  ASSERT_TRUE(obfuscator);
  const std::uint16_t port = obfuscator->local_udp_port();
  auto stop = fresh_stop_flag();
  Running running(*obfuscator, stop);
  // No value means the run is still blocked after 500 ms, so the flag set next is what ends it.
  EXPECT_FALSE(running.wait(500ms));
  const auto set_at = std::chrono::steady_clock::now();
  stop->store(true);
  EXPECT_EQ(running.wait(), RunOutcome::Finished);
  // One period, plus room for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - set_at, 800ms);
  EXPECT_TRUE(test::udp_port_free(port));
}

TEST(UdpOverTcpObfuscator, StoppingWhileForwardingClosesTheConnection) {
  auto& log = test::capture_log(Level::Info);
  test::TcpServer server;
  const auto obfuscator = create_or_fail(config_for(server.port()));
  ASSERT_TRUE(obfuscator);
  auto stop = fresh_stop_flag();
  Running running(*obfuscator, stop);
  const auto client = test::udp_socket();
  test::send_datagram(client.get(), obfuscator->local_udp_port(), bytes_of("hi"));
  const auto connection = server.accept();
  // The frame is a two-byte length, high byte first, then the payload: "hi" gives 00 02 and its
  // two letters. Reading it also proves that forwarding is under way before the flag is set.
  ASSERT_EQ(test::read_bytes(connection.get(), 4), (Bytes{0x00, 0x02, 'h', 'i'}));
  stop->store(true);
  EXPECT_EQ(running.wait(), RunOutcome::Finished);
  EXPECT_TRUE(test::sees_end_of_stream(connection.get()));
  EXPECT_TRUE(log.messages(Level::Error).empty());
}

TEST(UdpOverTcpObfuscator, FinishesWhenTheServerClosesTheConnection) {
  auto& log = test::capture_log(Level::Info);
  test::TcpServer server;
  const auto obfuscator = create_or_fail(config_for(server.port()));
  ASSERT_TRUE(obfuscator);
  Running running(*obfuscator, fresh_stop_flag());
  const auto client = test::udp_socket();
  test::send_datagram(client.get(), obfuscator->local_udp_port(), bytes_of("hi"));
  {
    // The connection closes at the end of this block, and that alone ends the run, as the stop
    // flag stays false. The reply is received first, so both directions have worked by then.
    const auto connection = server.accept();
    ASSERT_EQ(test::read_bytes(connection.get(), 4), (Bytes{0x00, 0x02, 'h', 'i'}));
    test::write_bytes(connection.get(), test::frame_of(bytes_of("bye")));
    EXPECT_EQ(test::receive_datagram(client.get(), 2s), bytes_of("bye"));
  }
  EXPECT_EQ(running.wait(), RunOutcome::Finished);
  EXPECT_TRUE(log.messages(Level::Error).empty());
}

TEST(UdpOverTcpObfuscator, FailsToStartAndLogsTheChainWhenTheServerRefusesTheConnection) {
  auto& log = test::capture_log(Level::Info);
  test::RefusingPort refusing;
  const auto obfuscator = create_or_fail(config_for(refusing.port()));
  ASSERT_TRUE(obfuscator);
  Running running(*obfuscator, fresh_stop_flag());
  const auto client = test::udp_socket();
  test::send_datagram(client.get(), obfuscator->local_udp_port(), bytes_of("hello"));
  // Waiting first also ensures that the run's thread has written its messages before the log is
  // read.
  EXPECT_EQ(running.wait(), RunOutcome::FailedToStart);
  EXPECT_EQ(log.messages(Level::Error),
            std::vector<std::string>{"Error: Failed to connect to TCP forward address\nCaused by: "
                                     "Connection refused (os error 111)"});
  // Taking the last Info message checks that nothing more is logged at that level after the
  // connection attempt.
  EXPECT_EQ(log.messages(Level::Info).back(),
            "Connecting to 127.0.0.1:" + std::to_string(refusing.port()) + "/TCP");
}

}  // namespace
}  // namespace quillon
