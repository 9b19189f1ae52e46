// SPDX-License-Identifier: MIT
#include "platform/service.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "support/notify_socket.hpp"

namespace quillon::service {
namespace {

using namespace std::chrono_literals;

// Sets NOTIFY_SOCKET for one test and restores the absence of it afterwards.
class Notifications : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!notifications_supported()) GTEST_SKIP() << "this build sends no notifications";
  }
  void TearDown() override { ::unsetenv("NOTIFY_SOCKET"); }
};

TEST_F(Notifications, ReadyCarriesTheStatusLineAndStoppingFollows) {
  test::NotifySocket manager;
  ::setenv("NOTIFY_SOCKET", manager.path().c_str(), 1);
  EXPECT_FALSE(notify_ready("listening on 127.0.0.1:51821"));
  EXPECT_EQ(manager.receive(2s), "READY=1\nSTATUS=listening on 127.0.0.1:51821");
  EXPECT_FALSE(notify_stopping());
  EXPECT_EQ(manager.receive(2s), "STOPPING=1");
}

TEST_F(Notifications, StatusSendsTheFirstLineAndWaitsUntilTheManagerHasReadIt) {
  test::NotifySocket manager;
  ::setenv("NOTIFY_SOCKET", manager.path().c_str(), 1);
  std::optional<std::string> status;
  std::optional<std::string> barrier;
  // The manager's side reads while the program waits; reading the barrier message releases it.
  std::thread reader([&] {
    status = manager.receive(2s);
    barrier = manager.receive(2s);
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(notify_status("error: failed to start obfuscator: refused\nCaused by: x"));
  const auto waited = std::chrono::steady_clock::now() - start;
  reader.join();
  EXPECT_EQ(status, "STATUS=error: failed to start obfuscator: refused");
  EXPECT_EQ(barrier, "BARRIER=1");
  EXPECT_LT(waited, 900ms) << "released by the manager, not by the timeout";
}

TEST_F(Notifications, StatusGivesUpAfterASecondWhenTheManagerDoesNotRead) {
  test::NotifySocket manager;
  ::setenv("NOTIFY_SOCKET", manager.path().c_str(), 1);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(notify_status("error"));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 900ms);
  EXPECT_LT(waited, 3s);
}

TEST_F(Notifications, WithoutNotifySocketNothingIsSentAndNothingFails) {
  test::NotifySocket manager;
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_FALSE(notify_ready("listening on 127.0.0.1:51821"));
  EXPECT_FALSE(notify_stopping());
  EXPECT_FALSE(notify_status("error"));
  EXPECT_EQ(manager.receive(100ms), std::nullopt);
}

TEST_F(Notifications, ASocketThatIsGoneIsReportedAsAnError) {
  std::string path;
  {
    test::NotifySocket manager;
    path = manager.path();
  }
  ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
  EXPECT_TRUE(notify_ready("listening on 127.0.0.1:51821"));
}

}  // namespace
}  // namespace quillon::service
