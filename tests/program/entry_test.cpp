// SPDX-License-Identifier: MIT
// The program from its command line to its exit status, as a parent process sees it.
#include <gtest/gtest.h>
#include <poll.h>

#include <asio.hpp>
#include <chrono>
#include <cstring>

#include "support/process.hpp"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;

constexpr const char* SERVER_KEY = "EBESExQVFhcYGRobHB0eHyAhIiMkJSYnKCkqKywtLi8=";

// A free loopback UDP port: bound by the system, then released.
unsigned short free_udp_port() {
  asio::io_context io;
  udp::socket socket(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  return socket.local_endpoint().port();
}

TEST(Entry, AClosedStandardOutputDoesNotStopTheRelay) {
  asio::io_context io;
  udp::socket server(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  // Chosen before the start because the program, with its standard output closed, cannot announce
  // a port of its own choice.
  const unsigned short listen_port = free_udp_port();
  test::Process::Options options;
  options.close_stdout = true;
  test::Process program(
      {test::program_path(), "--server", "127.0.0.1", "--port",
       std::to_string(server.local_endpoint().port()), "--listen-port", std::to_string(listen_port),
       "lwo", "--server-public-key", SERVER_KEY, "--lwo-version", "v2"},
      options);
  // The listening line went nowhere, yet the program relays: an unrecognised datagram (type 0)
  // travels unchanged.
  udp::socket client(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::uint8_t datagram[] = {0, 1, 2, 3};
  // Larger than the 4 bytes sent, so a datagram that grew on the way shows its real length instead
  // of being cut to a matching one.
  std::uint8_t received[16] = {};
  bool relayed = false;
  // With no listening line to wait for, datagrams sent before the program has bound its port are
  // lost. Resending up to 50 times, with a wait of at most 100 ms each, gives it about 5 s to come
  // up.
  for (int attempt = 0; attempt < 50 && !relayed; ++attempt) {
    client.send_to(asio::buffer(datagram),
                   udp::endpoint(asio::ip::address_v4::loopback(), listen_port));
    // The poll bounds each wait; receive_from alone would block for good if nothing arrived.
    pollfd p{server.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      udp::endpoint from;
      relayed = server.receive_from(asio::buffer(received), from) == sizeof datagram;
    }
  }
  EXPECT_TRUE(relayed);
  EXPECT_EQ(std::memcmp(received, datagram, sizeof datagram), 0);
  // A zero wait only asks whether the program has already ended; an empty result means it still
  // runs.
  EXPECT_FALSE(program.wait(0ms).has_value()) << "the program ended: " << program.all_stderr();
  const auto status = program.stop(SIGTERM);
  EXPECT_EQ(status.signal, SIGTERM);
}

TEST(Entry, AnnouncesThePortOnStandardOutputAndLogsTheConfigurationOnStandardError) {
  test::Process program({test::program_path(), "--server", "127.0.0.1", "--port", "9", "lwo",
                         "--server-public-key", SERVER_KEY, "--lwo-version", "v2"});
  const auto line = program.read_stdout_line(5s);
  ASSERT_TRUE(line.has_value());
  EXPECT_NE(test::parse_listening_line(*line), 0) << *line;
  const auto first_log = program.read_stderr_line(5s);
  ASSERT_TRUE(first_log.has_value());
  EXPECT_EQ(*first_log, "[INFO] Creating obfuscator for config: Config {");
  program.stop(SIGTERM);
  // Read after the stop, when no more output can come; the listening line was already taken by
  // read_stdout_line, so nothing may be left.
  EXPECT_EQ(program.all_stdout(), "") << "the listening line is the only output";
}

}  // namespace
}  // namespace quillon
