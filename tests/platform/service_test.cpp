// SPDX-License-Identifier: MIT
#include "platform/service.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "support/notify_socket.hpp"

namespace quillon::service {
namespace {

using namespace std::chrono_literals;
using Address = test::NotifySocket::Address;

// Sets NOTIFY_SOCKET for one test and restores the absence of it afterwards.
class Notifications : public ::testing::Test {
 protected:
  void TearDown() override { ::unsetenv("NOTIFY_SOCKET"); }
};

class NotificationsAt : public Notifications, public ::testing::WithParamInterface<Address> {};

TEST_P(NotificationsAt, ReadyCarriesTheStatusLineAndStoppingFollows) {
  test::NotifySocket manager(GetParam());
  ::setenv("NOTIFY_SOCKET", manager.path().c_str(), 1);
  EXPECT_FALSE(notify_ready("listening on 127.0.0.1:51821"));
  EXPECT_EQ(manager.receive(2s), "READY=1\nSTATUS=listening on 127.0.0.1:51821");
  EXPECT_FALSE(notify_stopping());
  EXPECT_EQ(manager.receive(2s), "STOPPING=1");
}

TEST_P(NotificationsAt, StatusSendsTheFirstLineAndWaitsUntilTheManagerHasReadIt) {
  test::NotifySocket manager(GetParam());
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

// A path and a name in the abstract namespace ("@name": a leading NUL byte, the address as long
// as the name, no NUL after it; one byte more and the name would not match the manager's).
INSTANTIATE_TEST_SUITE_P(PathAndAbstractName, NotificationsAt,
                         ::testing::Values(Address::Path, Address::Abstract), [](const auto& info) {
                           return info.param == Address::Path ? "Path" : "AbstractName";
                         });

TEST_F(Notifications, TheBarrierHoldsTheProgramUntilAManagerThatReadsLateHasReadIt) {
  test::NotifySocket manager;
  ::setenv("NOTIFY_SOCKET", manager.path().c_str(), 1);
  std::atomic<bool> returned{false};
  std::optional<std::string> status;
  bool held_until_read = false;
  std::optional<std::string> barrier;
  // The manager takes the status at once but the barrier only after a while; the program must
  // still be waiting then, and must go on as soon as the barrier has been read.
  std::thread late_manager([&] {
    status = manager.receive(2s);
    std::this_thread::sleep_for(300ms);
    held_until_read = !returned;
    barrier = manager.receive(2s);
  });
  const auto error = notify_status("error: cannot listen on [::]:51821/udp");
  returned = true;
  late_manager.join();
  EXPECT_FALSE(error) << error.message();
  EXPECT_EQ(status, "STATUS=error: cannot listen on [::]:51821/udp");
  EXPECT_EQ(barrier, "BARRIER=1");
  EXPECT_TRUE(held_until_read) << "returned before the manager had read the barrier";
}

TEST_F(Notifications, StatusGivesUpAfterASecondWhenTheManagerDoesNotRead) {
  test::NotifySocket manager;
  ::setenv("NOTIFY_SOCKET", manager.path().c_str(), 1);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(notify_status("error"), std::errc::timed_out);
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
  EXPECT_EQ(notify_ready("listening on 127.0.0.1:51821"), std::errc::no_such_file_or_directory);
  ::setenv("NOTIFY_SOCKET", "@quillon-notify-nobody-listens-here", 1);
  EXPECT_EQ(notify_ready("listening on 127.0.0.1:51821"), std::errc::connection_refused);
}

TEST_F(Notifications, AValueThatNamesNoUnixSocketIsRefused) {
  const std::string too_long = "/" + std::string(200, 'x');
  for (const char* value : {"", "@", "relative/notify", "vsock:2:1234", too_long.c_str()}) {
    ::setenv("NOTIFY_SOCKET", value, 1);
    EXPECT_EQ(notify_stopping(), std::errc::invalid_argument) << "NOTIFY_SOCKET=" << value;
  }
}

}  // namespace
}  // namespace quillon::service
