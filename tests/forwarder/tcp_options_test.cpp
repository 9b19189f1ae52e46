// SPDX-License-Identifier: MIT
#include "forwarder/tcp_options.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "support/capabilities.hpp"
#include "support/log_capture.hpp"
#include "support/loopback.hpp"

namespace quillon::forwarder {
namespace {

using log::Level;
using Kind = SocketOptionError::Kind;

// Checks how requested options reach a TCP socket, what is logged when they are read back, and
// which error names a failed call. The fixture's tests apply options to an open, unconnected
// socket and compare the log with what getsockopt reports through this helper. The last test uses
// a socket that was never opened, so the error shows which call came first. Every test starts with
// capture_log, because the logger is shared by the whole process and the level decides whether
// values are read back.
int get_option(asio::ip::tcp::socket& socket, int level, int name) {
  int value = -1;
  socklen_t length = sizeof value;
  EXPECT_EQ(::getsockopt(socket.native_handle(), level, name, &value, &length), 0);
  return value;
}

class TcpOptions : public ::testing::Test {
 protected:
  // Opening creates the descriptor that the options are set on; no connection, and so no server,
  // is needed.
  TcpOptions() { socket_.open(asio::ip::tcp::v4()); }
  asio::io_context io_;
  asio::ip::tcp::socket socket_{io_};
};

TEST_F(TcpOptions, ReadsEachOptionBackAtDebugAlsoWhenNothingWasRequested) {
  auto& log = test::capture_log(Level::Debug);
  ASSERT_TRUE(apply_socket_options(socket_, TcpSocketOptions{}));
  const auto lines = log.messages(Level::Debug);
  ASSERT_EQ(lines.size(), 3u);
  // The expected sizes are asked from the socket because default buffer sizes depend on the
  // system's settings.
  EXPECT_EQ(lines[0], "SO_RCVBUF: " + std::to_string(get_option(socket_, SOL_SOCKET, SO_RCVBUF)));
  EXPECT_EQ(lines[1], "SO_SNDBUF: " + std::to_string(get_option(socket_, SOL_SOCKET, SO_SNDBUF)));
  EXPECT_EQ(lines[2], "SO_MARK: 0");
}

TEST_F(TcpOptions, LogsTheBufferSizesTheSystemReportsNotTheOnesRequested) {
  auto& log = test::capture_log(Level::Debug);
  TcpSocketOptions options;
  options.receive_buffer = 32768;
  options.send_buffer = 40000;
  ASSERT_TRUE(apply_socket_options(socket_, options));
  // Linux doubles the requested sizes to leave room for its bookkeeping.
  EXPECT_EQ(get_option(socket_, SOL_SOCKET, SO_RCVBUF), 65536);
  // 40000 doubled. Linux caps a request at net.core.wmem_max (rmem_max for receiving) before
  // doubling, so both requests must stay below those limits for these numbers to hold.
  EXPECT_EQ(get_option(socket_, SOL_SOCKET, SO_SNDBUF), 80000);
  const auto lines = log.messages(Level::Debug);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "SO_RCVBUF: 65536");
  EXPECT_EQ(lines[1], "SO_SNDBUF: 80000");
}

TEST_F(TcpOptions, SetsTheMarkWhenTheSystemAllowsIt) {
  auto& log = test::capture_log(Level::Debug);
  TcpSocketOptions options;
  options.fwmark = 0xCAFE;
  const auto applied = apply_socket_options(socket_, options);
  // Just the missing permission skips the test; another error falls through to the assertion and
  // fails it.
  if (!applied && applied.error().cause() == std::errc::operation_not_permitted) {
    GTEST_SKIP() << "setting a mark needs CAP_NET_ADMIN or CAP_NET_RAW";
  }
  ASSERT_TRUE(applied);
  EXPECT_EQ(get_option(socket_, SOL_SOCKET, SO_MARK), 0xCAFE);
  // The mark is logged in decimal, 0xCAFE being 51966, and its line comes after those of the
  // buffers.
  EXPECT_EQ(log.messages(Level::Debug).back(), "SO_MARK: 51966");
}

TEST_F(TcpOptions, RefusedMarkIsSoMarkAfterTheRequestedBuffersWereSet) {
  test::capture_log(Level::Info);
  TcpSocketOptions options;
  options.receive_buffer = 32768;
  options.fwmark = 1;
  // A default-constructed expected holds success, so the failure asserted below must come from the
  // call.
  std::expected<void, SocketOptionError> applied;
  {
    // The scope ends right after the call, so the capabilities are back before the checks.
    test::WithoutMarkCapabilities without;
    applied = apply_socket_options(socket_, options);
  }
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().kind(), Kind::SoMark);
  EXPECT_EQ(applied.error().message(), "Failed to get/set SO_MARK");
  EXPECT_EQ(cause_text(applied.error().cause()), "EPERM: Operation not permitted");
  EXPECT_EQ(applied.error().chained_text(),
            "Failed to get/set SO_MARK\nCaused by: EPERM: Operation not permitted");
  // The receive buffer keeps its new size, 32768 doubled: a later failure does not undo options
  // already set.
  EXPECT_EQ(get_option(socket_, SOL_SOCKET, SO_RCVBUF), 65536);
  EXPECT_EQ(get_option(socket_, SOL_SOCKET, SO_MARK), 0);
}

TEST_F(TcpOptions, WritesNoDelayAlwaysAndReadsItBackAtDebug) {
  auto& log = test::capture_log(Level::Debug);
  ASSERT_TRUE(apply_no_delay(socket_, true));
  EXPECT_EQ(get_option(socket_, IPPROTO_TCP, TCP_NODELAY), 1);
  // Turning it off again after it was on shows that false is really written and not skipped as a
  // default.
  ASSERT_TRUE(apply_no_delay(socket_, false));
  EXPECT_EQ(get_option(socket_, IPPROTO_TCP, TCP_NODELAY), 0);
  EXPECT_EQ(log.messages(Level::Debug),
            (std::vector<std::string>{"TCP_NODELAY: true", "TCP_NODELAY: false"}));
}

TEST_F(TcpOptions, LogsNothingWithTheDebugLevelDisabled) {
  auto& log = test::capture_log(Level::Info);
  TcpSocketOptions options;
  options.receive_buffer = 32768;
  ASSERT_TRUE(apply_socket_options(socket_, options));
  ASSERT_TRUE(apply_no_delay(socket_, true));
  // Looks at lines of every level, so a read-back logged at another level would fail here too.
  EXPECT_TRUE(log.lines().empty());
}

// On a closed socket every system call fails with EBADF: which error comes back shows which
// call was made first, and success shows that none was made.
TEST(TcpOptionErrors, NameTheOptionWhoseCallFailedFirst) {
  struct Case {
    const char* name;
    TcpSocketOptions options;
    Level level;
    std::optional<Kind> kind;  // nothing: no system call, success
    const char* message;
    const char* cause;
  };
  // Sets one field through its member pointer and leaves the others unrequested, so a failing call
  // can be traced to that field.
  const auto with = [](auto field, std::uint32_t value) {
    TcpSocketOptions options;
    options.*field = value;
    return options;
  };
  // At Info a row makes calls just for what it requests. The last row requests nothing, so its
  // error must come from the first read-back that Debug adds. The mark's cause is worded with the
  // errno name, the buffers' causes with the number.
  const Case cases[] = {
      {"nothing requested, debug off", {}, Level::Info, std::nullopt, "", ""},
      {"receive buffer", with(&TcpSocketOptions::receive_buffer, 4096), Level::Info, Kind::SoRcvbuf,
       "Failed to get/set TCP_RCVBUF", "Bad file descriptor (os error 9)"},
      {"send buffer", with(&TcpSocketOptions::send_buffer, 4096), Level::Info, Kind::SoSndbuf,
       "Failed to get/set TCP_SNDBUF", "Bad file descriptor (os error 9)"},
      {"mark", with(&TcpSocketOptions::fwmark, 7), Level::Info, Kind::SoMark,
       "Failed to get/set SO_MARK", "EBADF: Bad file descriptor"},
      {"read-back of the receive buffer",
       {},
       Level::Debug,
       Kind::SoRcvbuf,
       "Failed to get/set TCP_RCVBUF",
       "Bad file descriptor (os error 9)"},
  };
  asio::io_context io;
  asio::ip::tcp::socket closed(io);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::capture_log(c.level);
    const auto applied = apply_socket_options(closed, c.options);
    ASSERT_EQ(applied.has_value(), !c.kind.has_value());
    // The successful row holds no error, and reading error() from it would be undefined.
    if (applied) continue;
    EXPECT_EQ(applied.error().kind(), *c.kind);
    EXPECT_EQ(applied.error().message(), c.message);
    EXPECT_EQ(cause_text(applied.error().cause()), c.cause);
  }

  // No-delay is written even when false, so it always makes a call.
  test::capture_log(Level::Info);
  const auto no_delay = apply_no_delay(closed, false);
  ASSERT_FALSE(no_delay);
  EXPECT_EQ(no_delay.error().kind(), Kind::TcpNodelay);
  EXPECT_EQ(no_delay.error().chained_text(),
            "Failed to get/set TCP_NODELAY\nCaused by: Bad file descriptor (os error 9)");
}

}  // namespace
}  // namespace quillon::forwarder
