// SPDX-License-Identifier: MIT
// The program as a systemd service sees it: readiness once the sockets are bound, a failed
// start that never reports ready, and the priorities of its lines under the journal.
#include <gtest/gtest.h>

#include <asio.hpp>
#include <chrono>
#include <string>

#include "support/fixtures.hpp"
#include "support/notify_socket.hpp"
#include "support/process.hpp"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;

class UnderServiceManager : public ::testing::Test {
 protected:
  void SetUp() override { options_.env = {manager_.environment()}; }
  test::NotifySocket manager_;
  test::Process::Options options_;
};

TEST_F(UnderServiceManager, ReadyFollowsTheListeningLineAndNamesTheAddress) {
  test::Process program({test::program_path(), "--server", "127.0.0.1", "--port", "9", "lwo",
                         "--server-public-key", test::SERVER_KEY_BASE64, "--lwo-version", "v2"},
                        options_);
  const auto line = program.read_stdout_line(5s);
  ASSERT_TRUE(line.has_value());
  ASSERT_NE(test::parse_listening_line(*line), 0) << *line;
  EXPECT_EQ(manager_.receive(5s), "READY=1\nSTATUS=" + *line);
  program.stop(SIGTERM);
}

TEST_F(UnderServiceManager, AStartThatFailsNeverReportsReadyAndLeavesItsReasonAsStatus) {
  asio::io_context io;
  udp::socket taken(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  test::Process program({test::program_path(), "--server", "127.0.0.1", "--port", "9",
                         "--listen-port", std::to_string(taken.local_endpoint().port()), "lwo",
                         "--server-public-key", test::SERVER_KEY_BASE64, "--lwo-version", "v2"},
                        options_);
  EXPECT_EQ(manager_.receive(5s),
            "STATUS=error: failed to start obfuscator: Address already in use (os error 98)");
  // The program waits until the manager has read its status (reading the barrier releases it).
  EXPECT_EQ(manager_.receive(5s), "BARRIER=1");
  const auto status = program.wait(5s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 1) << program.all_stderr();
  EXPECT_EQ(manager_.receive(100ms), std::nullopt);
}

TEST_F(UnderServiceManager, StoppingIsSentWhenTheRelayEnds) {
  // udp-over-tcp toward a closed port: the first datagram makes it connect, which is refused,
  // and the relay ends.
  asio::io_context io;
  asio::ip::tcp::acceptor closed(io, {asio::ip::address_v4::loopback(), 0});
  const auto closed_port = closed.local_endpoint().port();
  closed.close();
  test::Process program({test::program_path(), "--server", "127.0.0.1", "--port",
                         std::to_string(closed_port), "udp-over-tcp"},
                        options_);
  const auto line = program.read_stdout_line(5s);
  ASSERT_TRUE(line.has_value());
  const auto port = test::parse_listening_line(*line);
  ASSERT_NE(port, 0) << *line;
  ASSERT_EQ(manager_.receive(5s), "READY=1\nSTATUS=" + *line);
  udp::socket client(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::uint8_t datagram[] = {1, 0, 0, 0};
  client.send_to(asio::buffer(datagram), udp::endpoint(asio::ip::address_v4::loopback(), port));
  EXPECT_EQ(manager_.receive(10s), "STOPPING=1");
  const auto status = program.wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 1) << program.all_stderr();
}

// Runs the program with JOURNAL_STREAM naming its own standard error, as systemd sets it for a
// service whose output goes to the journal.
test::RunResult run_under_journal(std::vector<std::string> arguments) {
  std::vector<std::string> argv = {
      "/bin/sh", "-c", "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2) exec \"$0\" \"$@\"",
      test::program_path()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return test::run_to_end(argv, 10s);
}

TEST(UnderJournal, TheFailureLineGoesAtErrorPriorityAndTheLogLinesAtTheirOwn) {
  const auto result =
      run_under_journal({"--server", "127.0.0.1", "--port", "9", "lwo", "--server-public-key",
                         test::SERVER_KEY_BASE64, "--lwo-version", "v1"});
  EXPECT_EQ(result.status.code, 1);
  EXPECT_TRUE(result.err.starts_with("<6>[INFO] Creating obfuscator for config: Config {\n<6>"))
      << result.err;
  EXPECT_TRUE(result.err.ends_with(
      "\n<3>error: failed to start obfuscator: LWO v1 requires the WireGuard public key\n"))
      << result.err;
  // Every line has its priority.
  std::size_t lines = 0;
  for (std::size_t start = 0; start < result.err.size(); ++lines) {
    EXPECT_EQ(result.err[start], '<') << result.err.substr(start);
    start = result.err.find('\n', start) + 1;
    if (start == 0) break;
  }
  EXPECT_GT(lines, 2u);
}

}  // namespace
}  // namespace quillon
