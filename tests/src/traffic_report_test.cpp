// SPDX-License-Identifier: MIT
#include "traffic_report.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "support/log_capture.hpp"

namespace quillon::cli {
namespace {

using forwarder::ConnectionState;
using stats::Drop;
using stats::Way;

// Checks the traffic line's text against hand-built counters, then that a reporter logs that line
// once for each SIGUSR1. The first test calls traffic_line directly, without and with a connection
// state. The second reads the shared capturing logger, emptied at its start, and polls it because
// the line may arrive after raise returns.
TEST(TrafficLine, NamesEveryCounterAndTheConnectionStateOfAMethodThatConnects) {
  Traffic traffic;
  traffic.counts.delivered(Way::ToServer, 3, 420);
  traffic.counts.delivered(Way::ToClient, 2, 180);
  const Drop causes[] = {Drop::NoClientYet, Drop::SourceCheck, Drop::V2Reject, Drop::RandomSource,
                         Drop::SendFailure};
  // Distinct counts, 10 for the first cause up to 14 for the fifth, so swapped causes change the
  // text.
  for (std::size_t i = 0; i < std::size(causes); ++i) traffic.counts.dropped(causes[i], 10 + i);
  // Causes that only the server has are not a client's.
  traffic.counts.dropped(Drop::SessionCap, 99);
  const std::string counters =
      "Traffic: to server 3 datagrams, 420 bytes; to client 2 datagrams, 180 bytes; dropped: no "
      "client yet 10, source check 11, v2 reject 12, random source 13, send failure 14";
  // With no connection state set, the text ends at the last cause, and the 99 appears nowhere.
  EXPECT_EQ(traffic_line(traffic), counters);

  const struct {
    ConnectionState state;
    const char* text;
  } states[] = {
      {ConnectionState::WaitingForClient, "; TCP connection waiting for the client"},
      {ConnectionState::Connecting, "; TCP connection connecting"},
      {ConnectionState::Connected, "; TCP connection connected"},
      {ConnectionState::Closed, "; TCP connection closed"},
  };
  for (const auto& row : states) {
    traffic.connection = row.state;
    EXPECT_EQ(traffic_line(traffic), counters + row.text);
  }
}

// An obfuscator that only has figures to show.
class Figures final : public Obfuscator {
 public:
  std::uint16_t local_udp_port() const override { return 1; }
  std::int32_t server_fd_ipv4() const override { return -1; }
  std::int32_t server_fd_ipv6() const override { return -1; }
  RunOutcome run(StopFlag) override { return RunOutcome::Finished; }
  Traffic traffic() const override {
    Traffic traffic;
    traffic.counts.delivered(Way::ToServer, 1, 148);
    return traffic;
  }
};

TEST(TrafficReporter, LogsTheLineOnEverySigusr1WhileItExists) {
  auto& log = test::capture_log(log::Level::Info);
  Figures figures;
  const auto lines_so_far = [&log] { return log.messages(log::Level::Info).size(); };
  const auto wait_for_lines = [&](std::size_t count) {
    // At most 2000 sleeps of 1 ms, so a line that never comes fails the test instead of hanging
    // it.
    for (int i = 0; i < 2000 && lines_so_far() < count; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return lines_so_far();
  };
  {
    const auto reporter = TrafficReporter::start(figures);
    // SIGUSR1 ends the process by default, so the test must stop here when no reporter was
    // started.
    ASSERT_NE(reporter, nullptr);
    ASSERT_EQ(::raise(SIGUSR1), 0);
    EXPECT_EQ(wait_for_lines(1), 1u);
    // Raised only after waiting for the first line: pending signals of one kind merge, so two at
    // once could give a single line.
    ASSERT_EQ(::raise(SIGUSR1), 0);
    EXPECT_EQ(wait_for_lines(2), 2u);
  }
  const auto messages = log.messages(log::Level::Info);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], messages[1]);
  EXPECT_TRUE(messages[0].starts_with("Traffic: to server 1 datagrams, 148 bytes;")) << messages[0];
}

}  // namespace
}  // namespace quillon::cli
