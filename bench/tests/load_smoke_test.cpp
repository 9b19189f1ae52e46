// SPDX-License-Identifier: MIT
// Runs the load tool through the reference relays on 127.0.0.1, small and rate-limited, so that
// the tools of the benchmark keep working.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "tests/tool_output.hpp"

namespace quillon::bench {
namespace {

using namespace std::chrono_literals;
using test::Process;

std::string port_text(unsigned short port) {
  return std::to_string(port);
}
std::string endpoint(unsigned short port) {
  return "127.0.0.1:" + port_text(port);
}

// A started tool and the port of its "listening on 127.0.0.1:<port>" line.
struct Listening {
  std::unique_ptr<Process> process;
  unsigned short port = 0;
};

Listening start_listening(std::vector<std::string> argv) {
  Listening started{std::make_unique<Process>(std::move(argv)), 0};
  if (auto line = started.process->read_stdout_line(5s)) {
    started.port = test::parse_listening_line(*line);
  }
  return started;
}

// The result line of a tool that ends by itself within `timeout`.
std::string result_line(Process& process, std::chrono::milliseconds timeout) {
  const auto line = process.read_stdout_line(timeout);
  return line ? *line : "";
}

class ReferenceRelays : public ::testing::Test {
 protected:
  void SetUp() override {
    load_ = tool("quillon-load");
    if (load_.empty()) GTEST_SKIP() << "QUILLON_BENCH_DIR is not set";
  }
  std::string load_;
};

TEST_F(ReferenceRelays, BlastedDatagramsCrossTheUdpRelayAndAreCountedAtTheSink) {
  auto sink = start_listening(
      {load_, "sink", "--count", "2000", "--idle", "2", "--wait", "5", "--seconds", "10"});
  ASSERT_NE(sink.port, 0);
  auto relay = start_listening({tool("ref-udp-relay"), "--server", "127.0.0.1", "--port",
                                port_text(sink.port), "--seconds", "20"});
  ASSERT_NE(relay.port, 0);

  const auto blast =
      test::run_to_end({load_, "blast", "--to", endpoint(relay.port), "--count", "2000", "--size",
                        "256", "--rate", "10000", "--seconds", "5"},
                       10s);
  EXPECT_EQ(blast.status.code, 0) << blast.err;
  EXPECT_EQ(fields(blast.out.substr(blast.out.find("blast")))["sent"], 2000);

  const auto counted = fields(result_line(*sink.process, 10s));
  // Paced well below what the relay carries; a rare scheduling stall may cost a few datagrams.
  EXPECT_GE(counted.at("received"), 1980);
  EXPECT_LE(counted.at("received"), 2000);
  EXPECT_EQ(counted.at("bytes"), counted.at("received") * 256);
}

TEST_F(ReferenceRelays, RoundTripsThroughTheUdpRelayComeBackWithTheirLatency) {
  auto echo = start_listening({load_, "echo", "--seconds", "10"});
  ASSERT_NE(echo.port, 0);
  auto relay = start_listening({tool("ref-udp-relay"), "--server", "127.0.0.1", "--port",
                                port_text(echo.port), "--seconds", "20"});
  ASSERT_NE(relay.port, 0);

  // The stand-in transform XORs the datagram on the way out and again on the way back, so the
  // reply matches the request byte for byte and is recognised by its sequence number.
  const auto pingpong =
      test::run_to_end({load_, "pingpong", "--to", endpoint(relay.port), "--count", "200",
                        "--warmup", "10", "--size", "1420", "--seconds", "8"},
                       10s);
  EXPECT_EQ(pingpong.status.code, 0) << pingpong.err;
  const auto result = fields(pingpong.out);
  EXPECT_EQ(result.at("received"), 200);
  EXPECT_EQ(result.at("lost"), 0);
  EXPECT_GT(result.at("p50_us"), 0);
  EXPECT_LE(result.at("p50_us"), result.at("p99_us"));
}

TEST_F(ReferenceRelays, FramesCrossTheFramingClientAndServerUnchangedBothWays) {
  auto echo = start_listening({load_, "echo", "--seconds", "15"});
  ASSERT_NE(echo.port, 0);
  auto server = start_listening({tool("ref-tcp2udp"), "--server", "127.0.0.1", "--port",
                                 port_text(echo.port), "--seconds", "20"});
  ASSERT_NE(server.port, 0);
  auto client = start_listening({tool("ref-udp2tcp"), "--server", "127.0.0.1", "--port",
                                 port_text(server.port), "--seconds", "20"});
  ASSERT_NE(client.port, 0);

  const auto pingpong =
      test::run_to_end({load_, "pingpong", "--to", endpoint(client.port), "--count", "100",
                        "--warmup", "5", "--size", "64", "--seconds", "8"},
                       10s);
  EXPECT_EQ(pingpong.status.code, 0) << pingpong.err;
  EXPECT_EQ(fields(pingpong.out).at("received"), 100);
}

TEST_F(ReferenceRelays, SegmentedRunsAreCountedOneByOneByACoalescingSink) {
  // 20 runs of 46 datagrams of 1,420 bytes, each sent as one buffer and received as one.
  auto sink = start_listening({load_, "sink", "--count", "920", "--idle", "2", "--wait", "5",
                               "--seconds", "10", "--check", "wg", "--gro"});
  ASSERT_NE(sink.port, 0);
  const auto blast = test::run_to_end({load_, "blast", "--to", endpoint(sink.port), "--count",
                                       "920", "--size", "1420", "--gso", "--seconds", "5"},
                                      10s);
  EXPECT_EQ(blast.status.code, 0) << blast.err;
  const auto counted = fields(result_line(*sink.process, 10s));
  EXPECT_EQ(counted.at("received"), 920);
  EXPECT_EQ(counted.at("bytes"), 920 * 1420);
  EXPECT_EQ(counted.at("bad"), 0);
}

class FramingServer : public ReferenceRelays, public ::testing::WithParamInterface<bool> {};

TEST_P(FramingServer, DatagramsOfEverySizeKeepTheirContentThroughTheFraming) {
  auto sink = start_listening({load_, "sink", "--count", "600", "--idle", "2", "--wait", "5",
                               "--seconds", "10", "--check", "wg", "--gro"});
  ASSERT_NE(sink.port, 0);
  std::vector<std::string> server_argv = {tool("ref-tcp2udp"),  "--server",  "127.0.0.1", "--port",
                                          port_text(sink.port), "--seconds", "20"};
  if (GetParam()) server_argv.push_back("--offload");
  auto server = start_listening(server_argv);
  ASSERT_NE(server.port, 0);
  auto client = start_listening({tool("ref-udp2tcp"), "--server", "127.0.0.1", "--port",
                                 port_text(server.port), "--seconds", "20"});
  ASSERT_NE(client.port, 0);

  // Three sizes, one after the other from the same port: the framing client serves the one
  // client it heard first. The stream loses nothing and changes nothing, so every datagram that
  // the framing client took in arrives intact; only its UDP socket, with the system's default
  // buffer, may drop a few while the machine keeps it from running.
  std::string from = "127.0.0.1:0";
  for (const char* size : {"64", "1420", "8192"}) {
    const auto blast =
        test::run_to_end({load_, "blast", "--to", endpoint(client.port), "--bind", from, "--count",
                          "200", "--size", size, "--rate", "2000", "--seconds", "5"},
                         10s);
    EXPECT_EQ(blast.status.code, 0) << blast.err;
    from = endpoint(test::parse_listening_line(blast.out.substr(0, blast.out.find('\n'))));
  }
  const auto counted = fields(result_line(*sink.process, 10s));
  EXPECT_GE(counted.at("received"), 570);
  EXPECT_LE(counted.at("bytes"), 200 * (64 + 1420 + 8192));
  EXPECT_GT(counted.at("bytes"), 200 * (64 + 1420));  // the large frames came through too
  EXPECT_EQ(counted.at("bad"), 0);
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutOffload, FramingServer, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Offload" : "Plain"; });

TEST_F(ReferenceRelays, TheSinkSaysHelloUntilTheBlasterBehindTheRelayAnswers) {
  // The server-to-client direction: the blaster learns the relay's server socket from the
  // sink's hello, which the relay carried to it.
  auto blast = start_listening({load_, "blast", "--learn", "--count", "500", "--size", "1420",
                                "--rate", "10000", "--seconds", "5", "--wait", "5"});
  ASSERT_NE(blast.port, 0);
  auto relay = start_listening({tool("ref-udp-relay"), "--server", "127.0.0.1", "--port",
                                port_text(blast.port), "--seconds", "20"});
  ASSERT_NE(relay.port, 0);

  const auto sink = test::run_to_end({load_, "sink", "--hello", endpoint(relay.port), "--count",
                                      "500", "--idle", "2", "--wait", "5", "--seconds", "10"},
                                     12s);
  EXPECT_EQ(sink.status.code, 0) << sink.err;
  // The relay keeps the system's default buffers, so a loaded machine may drop a few; what this
  // shows is that the blaster found the sink at all.
  EXPECT_GE(fields(sink.out.substr(sink.out.find("sink "))).at("received"), 450);
  ASSERT_TRUE(blast.process->wait(10s).has_value());
}

// What the sink's own socket dropped for a full queue is the sink's limit, not the sender's:
// a stopped sink loses what its queue cannot hold, and everything sent is either counted or
// reported dropped.
TEST_F(ReferenceRelays, ASinkThatCannotKeepUpReportsWhatItsQueueDropped) {
  auto sink = start_listening({load_, "sink", "--idle", "1", "--wait", "10", "--seconds", "20"});
  ASSERT_NE(sink.port, 0);
  ASSERT_EQ(::kill(sink.process->pid(), SIGSTOP), 0);
  const auto blast = test::run_to_end({load_, "blast", "--to", endpoint(sink.port), "--count",
                                       "40000", "--size", "1420", "--seconds", "5"},
                                      10s);
  ::kill(sink.process->pid(), SIGCONT);
  EXPECT_EQ(blast.status.code, 0) << blast.err;
  const auto sent = fields(blast.out, "blast").at("sent");
  const auto counted = fields(result_line(*sink.process, 15s));
  EXPECT_GT(counted.at("dropped"), 0);
  EXPECT_EQ(counted.at("received") + counted.at("dropped"), sent);
}

TEST_F(ReferenceRelays, ASinkThatHearsNothingEndsWithAnErrorWithinItsWait) {
  const auto sink = test::run_to_end({load_, "sink", "--wait", "0.3", "--seconds", "5"}, 5s);
  EXPECT_EQ(sink.status.code, 1);
  EXPECT_NE(sink.out.find("received=0"), std::string::npos);
}

}  // namespace
}  // namespace quillon::bench
