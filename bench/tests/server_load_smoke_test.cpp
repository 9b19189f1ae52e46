// SPDX-License-Identifier: MIT
// Runs the load tool's many-session modes through the server program on 127.0.0.1, small and
// paced, so that the server benchmarks keep working: clients with a source port (or connection)
// each, a far end that learns every session socket, and a sink shared by several threads.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "tests/tool_output.hpp"

namespace quillon::bench {
namespace {

using namespace std::chrono_literals;
using test::Process;

constexpr const char* KEY = "U0HEIJN3MghBwmFredG7RPk/whKXWqryS0SehHSEZug=";

std::string from_environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : "";
}

// A started program and the port of its first "listening on ADDR:PORT[/udp|/tcp]" line.
struct Listening {
  std::unique_ptr<Process> process;
  std::string port;
};

Listening start_listening(std::vector<std::string> argv) {
  Listening started{std::make_unique<Process>(std::move(argv)), ""};
  if (auto line = started.process->read_stdout_line(5s)) {
    auto text = line->substr(0, line->find('/'));
    started.port = text.substr(text.rfind(':') + 1);
  }
  return started;
}

class ServerLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    load_ = tool("quillon-load");
    server_ = from_environment("QUILLON_SERVER_BINARY");
    if (load_.empty() || server_.empty()) {
      GTEST_SKIP() << "QUILLON_BENCH_DIR or QUILLON_SERVER_BINARY is not set";
    }
  }

  // `env`: "NAME=value" entries for the server's environment.
  Listening start_server(const std::string& far_port, std::vector<std::string> method,
                         std::vector<std::string> env = {}) {
    std::vector<std::string> argv = {
        server_, "--listen", "127.0.0.1:0", "--forward", "127.0.0.1:" + far_port, "--threads", "2"};
    argv.insert(argv.end(), method.begin(), method.end());
    Process::Options options;
    options.env = std::move(env);
    Listening started{std::make_unique<Process>(std::move(argv), std::move(options)), ""};
    if (auto line = started.process->read_stdout_line(5s)) {
      auto text = line->substr(0, line->find('/'));
      started.port = text.substr(text.rfind(':') + 1);
    }
    return started;
  }

  // Eight lwo v2 client sessions, paced, through the server (its environment `env`) to a sink
  // on two threads (with `sink_options` beside them): every datagram arrives restored.
  void eight_sessions_reach_the_far_end(const std::vector<std::string>& sink_options,
                                        std::vector<std::string> env) {
    std::vector<std::string> sink_argv = {load_, "sink", "--threads", "2", "--idle", "1",
                                          "--wait", "5", "--seconds", "10", "--check", "wg"};
    sink_argv.insert(sink_argv.end(), sink_options.begin(), sink_options.end());
    auto sink = start_listening(sink_argv);
    ASSERT_FALSE(sink.port.empty());
    auto server = start_server(
        sink.port, {"lwo", "--server-public-key", KEY, "--lwo-version", "v2"}, std::move(env));
    ASSERT_FALSE(server.port.empty());

    const auto clients = test::run_to_end(
        {load_, "clients", "--to", "127.0.0.1:" + server.port, "--sessions", "8", "--threads",
         "2", "--size", "1420", "--rate", "4000", "--seconds", "0.25", "--content",
         std::string("lwo-v2:") + KEY},
        10s);
    EXPECT_EQ(clients.status.code, 0) << clients.err;
    const auto sent = fields(clients.out, "clients");
    ASSERT_GT(sent.at("sent"), 500);

    ASSERT_TRUE(sink.process->wait(10s).has_value());
    const auto counted = fields(sink.process->all_stdout(), "sink");
    // Paced well below what the server carries; a rare scheduling stall may cost a few.
    EXPECT_GE(counted.at("received"), sent.at("sent") * 0.98);
    EXPECT_LE(counted.at("received"), sent.at("sent"));
    EXPECT_EQ(counted.at("bad"), 0);
  }

  std::string load_;
  std::string server_;
};

TEST_F(ServerLoad, DatagramsOfEightClientSessionsReachTheFarEndRestored) {
  eight_sessions_reach_the_far_end({}, {});
}

// The session runs: many clients say hello at the --rate pace, which a burst of thousands
// would overflow the server's receive queue without, and then stay idle for --hold.
TEST_F(ServerLoad, HeldSessionsSayHelloAtTheGivenPaceAndEachOpensOneSession) {
  auto sink = start_listening({load_, "sink", "--count", "300", "--idle", "1", "--wait", "5",
                               "--seconds", "10", "--check", "wg"});
  ASSERT_FALSE(sink.port.empty());
  auto server = start_server(sink.port, {"lwo", "--server-public-key", KEY, "--lwo-version", "v2"});
  ASSERT_FALSE(server.port.empty());

  const auto began = std::chrono::steady_clock::now();
  const auto clients =
      test::run_to_end({load_, "clients", "--to", "127.0.0.1:" + server.port, "--sessions", "300",
                        "--threads", "2", "--size", "1420", "--rate", "1500", "--hold", "0.1",
                        "--content", std::string("lwo-v2:") + KEY},
                       10s);
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(clients.status.code, 0) << clients.err;
  EXPECT_EQ(fields(clients.out, "clients").at("hellos"), 300);
  // 300 hellos at 1,500 a second take 0.2 s, then the hold.
  EXPECT_GE(took, 290ms);

  ASSERT_TRUE(sink.process->wait(10s).has_value());
  EXPECT_EQ(fields(sink.process->all_stdout(), "sink").at("received"), 300);
}

TEST_F(ServerLoad, AFarEndThatLearnsEverySessionSocketReachesEveryClient) {
  auto blast =
      start_listening({load_, "blast", "--learn", "--sessions", "8", "--threads", "2", "--count",
                       "800", "--size", "1420", "--rate", "4000", "--seconds", "5", "--wait", "5"});
  ASSERT_FALSE(blast.port.empty());
  auto server =
      start_server(blast.port, {"lwo", "--server-public-key", KEY, "--lwo-version", "v2"});
  ASSERT_FALSE(server.port.empty());

  const auto clients = test::run_to_end(
      {load_, "clients", "--to", "127.0.0.1:" + server.port, "--sessions", "8", "--threads", "2",
       "--receive", "--idle", "1", "--wait", "5", "--seconds", "10", "--content",
       std::string("lwo-v2:") + KEY, "--check", std::string("lwo-v2:") + KEY},
      15s);
  EXPECT_EQ(clients.status.code, 0) << clients.err;
  const auto counted = fields(clients.out, "clients");
  EXPECT_EQ(counted.at("heard"), 8);
  EXPECT_GE(counted.at("received"), 790);
  EXPECT_LE(counted.at("received"), 800);
  EXPECT_EQ(counted.at("bad"), 0);
  ASSERT_TRUE(blast.process->wait(10s).has_value());
}

TEST_F(ServerLoad, FramesOfFourConnectionsCrossTheServerBothWays) {
  auto sink = start_listening(
      {load_, "sink", "--idle", "1", "--wait", "5", "--seconds", "10", "--check", "wg"});
  ASSERT_FALSE(sink.port.empty());
  auto server = start_server(sink.port, {"udp-over-tcp"});
  ASSERT_FALSE(server.port.empty());
  const auto clients = test::run_to_end(
      {load_, "clients", "--to", "127.0.0.1:" + server.port, "--transport", "tcp", "--sessions",
       "4", "--threads", "2", "--size", "700", "--rate", "4000", "--seconds", "0.25"},
      10s);
  EXPECT_EQ(clients.status.code, 0) << clients.err;
  ASSERT_TRUE(sink.process->wait(10s).has_value());
  // A stream loses nothing: every frame written arrives.
  EXPECT_EQ(fields(sink.process->all_stdout(), "sink").at("received"),
            fields(clients.out, "clients").at("sent"));

  auto blast =
      start_listening({load_, "blast", "--learn", "--sessions", "4", "--count", "400", "--size",
                       "700", "--rate", "4000", "--seconds", "5", "--wait", "5"});
  ASSERT_FALSE(blast.port.empty());
  auto back = start_server(blast.port, {"udp-over-tcp"});
  ASSERT_FALSE(back.port.empty());
  const auto receiving =
      test::run_to_end({load_, "clients", "--to", "127.0.0.1:" + back.port, "--transport", "tcp",
                        "--sessions", "4", "--receive", "--idle", "1", "--wait", "5", "--seconds",
                        "10", "--size", "700", "--check", "wg"},
                       15s);
  EXPECT_EQ(receiving.status.code, 0) << receiving.err;
  const auto counted = fields(receiving.out, "clients");
  EXPECT_EQ(counted.at("heard"), 4);
  EXPECT_GE(counted.at("received"), 395);
  EXPECT_EQ(counted.at("bad"), 0);
}

// The server's runs of the bench with its offload off and on: a far end that takes coalesced
// runs on several threads, and one that sends segmented runs to the one session it learned.
class ServerOffload : public ServerLoad, public ::testing::WithParamInterface<bool> {
 protected:
  std::vector<std::string> server_env() const {
    return GetParam() ? std::vector<std::string>{}
                      : std::vector<std::string>{"QUILLON_GSO=0", "QUILLON_GRO=0"};
  }
};

TEST_P(ServerOffload, ACoalescingFarEndOnTwoThreadsCountsEveryDatagramRestored) {
  eight_sessions_reach_the_far_end({"--gro"}, server_env());
}

TEST_P(ServerOffload, SegmentedRunsTowardOneSessionReachItsClientDatagramByDatagram) {
  // 1,420 bytes: 46 datagrams a run; ten runs.
  auto blast = start_listening({load_, "blast", "--learn", "--sessions", "1", "--threads", "1",
                                "--count", "460", "--size", "1420", "--gso", "--seconds", "5",
                                "--wait", "5", "--content", "wg"});
  ASSERT_FALSE(blast.port.empty());
  auto server = start_server(blast.port, {"lwo", "--server-public-key", KEY, "--lwo-version", "v2"},
                             server_env());
  ASSERT_FALSE(server.port.empty());
  const auto clients = test::run_to_end(
      {load_, "clients", "--to", "127.0.0.1:" + server.port, "--sessions", "1", "--receive",
       "--idle", "1", "--wait", "5", "--seconds", "10", "--content",
       std::string("lwo-v2:") + KEY, "--check", std::string("lwo-v2:") + KEY},
      15s);
  EXPECT_EQ(clients.status.code, 0) << clients.err;
  ASSERT_TRUE(blast.process->wait(10s).has_value());
  EXPECT_EQ(fields(blast.process->all_stdout(), "blast").at("sent"), 460);
  const auto counted = fields(clients.out, "clients");
  EXPECT_EQ(counted.at("heard"), 1);
  // Unpaced: a queue on the way may overflow, but what arrives is whole and in the right form.
  EXPECT_GE(counted.at("received"), 46);
  EXPECT_LE(counted.at("received"), 460);
  EXPECT_EQ(counted.at("bad"), 0);
}

INSTANTIATE_TEST_SUITE_P(OffloadOffAndOn, ServerOffload, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "On" : "Off"; });

}  // namespace
}  // namespace quillon::bench
