// SPDX-License-Identifier: MIT
// The server program as a systemd service (Type=notify) sees it: ready once every socket is
// bound, with its listening lines as the status; a failed start that never reports ready and
// leaves its reason; stopping on SIGTERM; its failure line at error priority under the journal.
#include <gtest/gtest.h>

#include "support/notify_socket.hpp"
#include "support/server.hpp"

namespace quillon::test::server_side {
namespace {

class ServerUnderServiceManager : public ::testing::Test {
 protected:
  void SetUp() override { options_.env = {manager_.environment()}; }
  NotifySocket manager_;
  Process::Options options_;
};

TEST_F(ServerUnderServiceManager, ReadyComesOnceEverySocketIsBoundAndStoppingOnSigterm) {
  ServerProgram server(
      {"--listen", "127.0.0.1:0", "--listen", "[::1]:0", "--forward", "127.0.0.1:9", "--threads",
       "2", "lwo", "--server-public-key", SERVER_KEY_BASE64, "--lwo-version", "v2"},
      options_, 2);
  ASSERT_EQ(server.lines().size(), 2u) << server.process().all_stderr();
  EXPECT_EQ(manager_.receive(5s),
            "READY=1\nSTATUS=" + server.lines()[0] + "; " + server.lines()[1]);
  EXPECT_EQ(server.stop(SIGTERM).code, 0) << server.stderr_text();
  EXPECT_EQ(manager_.receive(5s), "STOPPING=1");
}

TEST_F(ServerUnderServiceManager, AStartThatFailsNeverReportsReadyAndLeavesItsReasonAsStatus) {
  Fd taken = udp_socket();
  const auto port = std::to_string(local_port(taken.get()));
  Process program(
      {server_program_path(), "--listen", "127.0.0.1:" + port, "--forward", "127.0.0.1:9", "lwo",
       "--server-public-key", SERVER_KEY_BASE64, "--lwo-version", "v2"},
      options_);
  EXPECT_EQ(manager_.receive(5s), "STATUS=error: cannot listen on 127.0.0.1:" + port +
                                      "/udp: Address already in use (os error 98)");
  // The program waits until the manager has read its status (reading the barrier releases it).
  EXPECT_EQ(manager_.receive(5s), "BARRIER=1");
  const auto status = program.wait(5s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 1) << program.all_stderr();
  EXPECT_EQ(manager_.receive(100ms), std::nullopt);
}

TEST(ServerUnderJournal, TheFailureLineGoesAtErrorPriority) {
  Fd taken = udp_socket();
  const auto port = std::to_string(local_port(taken.get()));
  // JOURNAL_STREAM names the program's own standard error, as systemd sets it for a service
  // whose output goes to the journal.
  const auto result = run_to_end(
      {"/bin/sh", "-c", "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2) exec \"$0\" \"$@\"",
       server_program_path(), "--listen", "127.0.0.1:" + port, "--forward", "127.0.0.1:9", "lwo",
       "--server-public-key", SERVER_KEY_BASE64, "--lwo-version", "v2"},
      10s);
  EXPECT_EQ(result.status.code, 1);
  EXPECT_TRUE(result.err.ends_with("\n<3>error: cannot listen on 127.0.0.1:" + port +
                                   "/udp: Address already in use (os error 98)\n"))
      << result.err;
}

}  // namespace
}  // namespace quillon::test::server_side
