// SPDX-License-Identifier: MIT
#include "platform/receive_loop.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "support/log_capture.hpp"

namespace quillon::net {
namespace {

using namespace std::chrono_literals;

// Checks how a receive loop backs off, by handing error codes straight to ReceiveFailures with no
// socket involved. A transient error yields a pause and a log line for the first of its run, any
// other error yields neither, and a success in between starts the sequence over. Both tests clear
// the captured log first, because they count its lines.
std::error_code os_error(int number) {
  return {number, std::system_category()};
}

TEST(ReceiveFailures, PauseTwiceAsLongAfterEachTransientFailureUpToASecondWithOneLinePerRun) {
  auto& log = test::capture_log();
  log.clear();
  ReceiveFailures failures("test", "relay in");
  const std::string line =
      "relay in: recv_from failed, retrying: Cannot allocate memory (os error 12)";
  std::vector<std::optional<std::chrono::milliseconds>> pauses;
  // Doubling from 4 ms gives 512 ms at the eighth failure; the ninth would be 1,024 ms and is cut
  // to 1,000, and the tenth shows that the pause stays there.
  for (int i = 0; i < 10; ++i) pauses.push_back(failures.failed(os_error(ENOMEM)));
  EXPECT_EQ(pauses, (std::vector<std::optional<std::chrono::milliseconds>>{
                        4ms, 8ms, 16ms, 32ms, 64ms, 128ms, 256ms, 512ms, 1000ms, 1000ms}));
  EXPECT_EQ(log.messages(), std::vector<std::string>{line});

  // A receive that succeeds ends the run: the next failure is told again, paused as the first.
  failures.succeeded();
  EXPECT_EQ(failures.failed(os_error(ENOBUFS)), 4ms);
  // The log was not cleared after the first run, so two lines mean one for each run.
  EXPECT_EQ(log.messages().size(), 2u);
  EXPECT_EQ(log.messages().back(),
            "relay in: recv_from failed, retrying: No buffer space available (os error 105)");
}

TEST(ReceiveFailures, TellTheTransientErrorsFromThoseThatEndTheLoop) {
  const struct {
    int error;
    bool transient;
  } cases[] = {{ENOMEM, true},        {ENOBUFS, true}, {EINTR, true}, {EAGAIN, true},
               {ECONNREFUSED, false}, {EBADF, false},  {EIO, false},  {ENOTSOCK, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto& log = test::capture_log();
    log.clear();
    // A new object for each case, since a run left open by the previous error would suppress the
    // line expected here.
    ReceiveFailures failures("test", "relay in");
    EXPECT_EQ(transient_receive_error(os_error(c.error)), c.transient);
    // The end of a loop is told by its caller, with its own line.
    EXPECT_EQ(failures.failed(os_error(c.error)).has_value(), c.transient);
    EXPECT_EQ(log.messages().size(), c.transient ? 1u : 0u);
  }
}

}  // namespace
}  // namespace quillon::net
