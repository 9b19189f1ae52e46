// SPDX-License-Identifier: MIT
// The server program's metrics endpoint as an operator and a hostile client see it: the line
// that announces it, the failed start when its address is taken, and the relay untouched while
// every connection slot of the endpoint is held by clients that never send.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "support/http.hpp"
#include "support/server.hpp"
#include "support/wireguard_handshake.hpp"

namespace quillon::test::server_side {
namespace {

// More than the endpoint's connection slots (MetricsServerLimits::max_connections, 16).
constexpr std::size_t HELD_CONNECTIONS = 24;
constexpr std::size_t ROUND_TRIPS = 200;

std::vector<std::string> lwo_v2_with_metrics(std::uint16_t forward_port,
                                             const std::string& metrics) {
  return {"--listen",
          "127.0.0.1:0",
          "--forward",
          "127.0.0.1:" + std::to_string(forward_port),
          "--threads",
          "1",
          "--metrics",
          metrics,
          "lwo",
          "--server-public-key",
          handshake::RESPONDER_KEY_BASE64,
          "--lwo-version",
          "v2"};
}

// The port of "metrics on 127.0.0.1:PORT", 0 when the line is not of that form.
std::uint16_t metrics_port(const std::string& line) {
  constexpr std::string_view PREFIX = "metrics on 127.0.0.1:";
  if (!line.starts_with(PREFIX)) return 0;
  return static_cast<std::uint16_t>(std::stoi(line.substr(PREFIX.size())));
}

std::string sample(std::string_view family, std::string_view labels, std::uint64_t value) {
  return std::string(family) + "{listener=\"lwo-v2\"" + std::string(labels) + "} " +
         std::to_string(value) + "\n";
}

TEST(ServerMetricsEndpoint, FailsTheStartWithStatusOneWhenItsAddressIsTaken) {
  TcpServer taken;
  const auto port = std::to_string(taken.port());
  auto args = lwo_v2_with_metrics(9, "127.0.0.1:" + port);
  args.insert(args.begin(), server_program_path());
  const auto result = run_to_end(args, 10s);
  EXPECT_EQ(result.status.code, 1);
  EXPECT_EQ(result.out, "");  // nothing announced: the start failed as a whole
  EXPECT_EQ(lines_with(result.err, "error: "),
            std::vector<std::string>{"error: cannot serve metrics on 127.0.0.1:" + port +
                                     ": Address already in use (os error 98)"});
}

// Clients that connect to the endpoint and never send hold its slots until its read deadline;
// meanwhile the one worker relays every round trip, and once they leave a scrape gives the
// figures of that traffic exactly.
TEST(ServerMetricsEndpoint, ClientsThatHoldEverySlotAndNeverSendDoNotSlowTheRelay) {
  Fd wireguard = udp_socket();
  ServerProgram server(lwo_v2_with_metrics(local_port(wireguard.get()), "127.0.0.1:0"), {}, 2);
  ASSERT_EQ(server.lines().size(), 2u) << server.process().all_stderr();
  ASSERT_TRUE(server.lines()[0].starts_with("listening on 127.0.0.1:")) << server.lines()[0];
  const std::uint16_t port = metrics_port(server.lines()[1]);
  ASSERT_NE(port, 0) << server.lines()[1];

  std::vector<Fd> held;
  for (std::size_t i = 0; i < HELD_CONNECTIONS; ++i) {
    held.push_back(connect_to(port));
    ASSERT_GE(held.back().get(), 0);
  }
  // Every slot taken: a scrape now is closed unanswered.
  EXPECT_EQ(exchange(port, METRICS_GET), "");

  Fd client = udp_socket();
  Relayed relayed;
  const auto began = std::chrono::steady_clock::now();
  const auto done =
      tunnel(client.get(), wireguard.get(), server.port(), ROUND_TRIPS, 1000, relayed);
  ASSERT_TRUE(done) << done.error() << " after " << relayed.to_client_datagrams << " round trips";
  EXPECT_EQ(relayed.to_client_datagrams, ROUND_TRIPS + 1);
  // Within the endpoint's read deadline (5 s), so the slots were held throughout; a relay that
  // waited on the endpoint would not have made it.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);

  held.clear();
  std::string scraped;
  EXPECT_TRUE(eventually(
      [&] {
        scraped = exchange(port, METRICS_GET);
        return scraped.find(sample("quillon_server_datagrams_total", ",direction=\"to_client\"",
                                   relayed.to_client_datagrams)) != std::string::npos;
      },
      10s))
      << scraped;
  EXPECT_TRUE(scraped.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4"));
  for (const auto& expected :
       {sample("quillon_server_sessions", ",state=\"confirmed\"", 1),
        sample("quillon_server_datagrams_total", ",direction=\"to_wireguard\"",
               relayed.to_wireguard_datagrams),
        sample("quillon_server_bytes_total", ",direction=\"to_wireguard\"",
               relayed.to_wireguard_bytes),
        sample("quillon_server_bytes_total", ",direction=\"to_client\"",
               relayed.to_client_bytes)}) {
    EXPECT_NE(scraped.find(expected), std::string::npos) << expected << scraped;
  }
  EXPECT_EQ(server.stop(SIGTERM).code, 0) << server.stderr_text();
}

}  // namespace
}  // namespace quillon::test::server_side
