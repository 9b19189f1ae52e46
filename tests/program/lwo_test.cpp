// SPDX-License-Identifier: MIT
// The whole program under lwo, between a fake WireGuard client and a fake VPN server that
// speaks the wire format through the same transforms (checked against golden vectors in
// v1_test.cpp and v2_test.cpp).
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "obfuscators/lwo/loop.hpp"
#include "obfuscators/lwo/v1.hpp"
#include "obfuscators/lwo/v2.hpp"
#include "platform/receive_batch.hpp"
#include "support/fixtures.hpp"
#include "support/offload.hpp"
#include "support/process.hpp"

namespace quillon::lwo {
namespace {

using test::CLIENT_KEY;
using test::CLIENT_KEY_BASE64;
using test::key_from;
using test::SERVER_KEY;
using test::SERVER_KEY_BASE64;

using asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs the real program as a child process and checks, over loopback UDP, that lwo carries
// datagrams unchanged in both directions and that its offload switches take effect. One socket
// plays the client and exchanges plain datagrams with the program; another plays the server and
// exchanges transformed ones. The relay test has to hear from the program first, because the
// source address of that traffic is where the server's answers go. The offload test sends
// equal-sized datagrams one way and looks at how they arrive. In both tests the program's
// listening line must be read before anything is sent, since it supplies the port.
class Peer {
 public:
  Peer() : socket_(io_, udp::endpoint(asio::ip::address_v4::loopback(), 0)) {}
  udp::endpoint endpoint() const { return socket_.local_endpoint(); }
  int native_handle() { return socket_.native_handle(); }
  void send(const Bytes& bytes, const udp::endpoint& to) {
    socket_.send_to(asio::buffer(bytes), to);
  }
  // An empty result means the poll timed out or failed. An empty datagram comes back as an engaged
  // optional holding no bytes, so callers can tell it from a loss.
  std::optional<Bytes> receive(udp::endpoint& from, std::chrono::milliseconds timeout = 2s) {
    pollfd p{socket_.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    // Larger than any UDP payload over IPv4 (65507 bytes), so the receive cannot cut a datagram
    // short; the resize then trims to what came.
    Bytes bytes(65536);
    bytes.resize(socket_.receive_from(asio::buffer(bytes), from));
    return bytes;
  }

 private:
  asio::io_context io_;
  udp::socket socket_;
};

// Plain WireGuard-shaped datagrams of every kind: handshakes at their standard sizes, cookie
// replies, transport data of several sizes, an unknown type and an empty datagram.
Bytes make_datagram(std::size_t index, std::mt19937& rng) {
  static constexpr std::pair<std::uint8_t, std::size_t> SHAPES[] = {
      {1, 148}, {2, 92}, {3, 64}, {4, 32}, {4, 100}, {4, 1400}, {0, 50}, {0, 0}};
  // The index wraps over the eight shapes: index 9 gives shape 1, a type 2 datagram of 92 bytes.
  const auto [type, size] = SHAPES[index % std::size(SHAPES)];
  Bytes bytes(size);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
  // The guard covers the last shape, which has no first byte to write.
  if (size > 0) bytes[0] = type;
  for (std::size_t i = 1; i < 4 && i < size; ++i) bytes[i] = 0;  // reserved
  return bytes;
}

// What the VPN server does with what it receives, and how it answers.
struct ServerSide {
  LwoVersion version;
  // Takes the wire bytes by value because both transforms work in place. V1 keeps the length and
  // has no failure result; v2 can refuse the datagram, or returns the plain length to which the
  // buffer is cut.
  std::optional<Bytes> open(Bytes wire) const {
    if (version == LwoVersion::V1) {
      v1::deobfuscate(wire, SERVER_KEY);
      return wire;
    }
    const auto length = v2::deobfuscate(wire, SERVER_KEY);
    if (!length) return std::nullopt;
    wire.resize(*length);
    return wire;
  }
  // The keys differ by version: v1 seals towards the client with the client's key, while v2 uses
  // the server's key in both directions.
  Bytes seal(const Bytes& plain, std::mt19937& rng) const {
    if (version == LwoVersion::V1) {
      Bytes wire = plain;
      v1::obfuscate(wire, CLIENT_KEY, static_cast<std::uint8_t>(rng()));
      return wire;
    }
    v2::HandshakeRandom random;
    random.length_draw = static_cast<std::uint8_t>(rng());
    for (auto& b : random.bytes) b = static_cast<std::uint8_t>(rng());
    // V2 output can be longer than its input, so the plain bytes are copied into a full-size
    // buffer, which is then cut to the length the transform returns.
    Bytes buffer(DATAGRAM_BUFFER_SIZE);
    std::copy(plain.begin(), plain.end(), buffer.begin());
    buffer.resize(v2::obfuscate(buffer, plain.size(), SERVER_KEY, random));
    return buffer;
  }
};

class LwoProgram : public ::testing::TestWithParam<LwoVersion> {};

TEST_P(LwoProgram, RelaysABurstOfMixedDatagramsBothWaysWithNothingLostOrAltered) {
  const LwoVersion version = GetParam();
  const char* name = version == LwoVersion::V1 ? "v1" : "v2";
  const ServerSide server_side{version};

  Peer server;
  Peer client;
  test::Process program({test::program_path(), "--server", "127.0.0.1", "--port",
                         std::to_string(server.endpoint().port()), "lwo", "--server-public-key",
                         SERVER_KEY_BASE64, "--public-key", CLIENT_KEY_BASE64, "--lwo-version",
                         name});
  const auto line = program.read_stdout_line(5s);
  ASSERT_TRUE(line.has_value()) << program.all_stderr();
  const auto port = test::parse_listening_line(*line);
  ASSERT_NE(port, 0) << *line;
  const udp::endpoint local(asio::ip::address_v4::loopback(), port);

  constexpr std::size_t ROUNDS = 8;
  constexpr std::size_t BURST = 32;
  // A fixed seed per version makes the payloads and random draws repeat from run to run.
  std::mt19937 rng(version == LwoVersion::V1 ? 1 : 2);
  std::size_t sent_out = 0, received_out = 0, altered_out = 0;
  std::size_t sent_in = 0, received_in = 0, altered_in = 0;
  std::size_t bytes_out = 0, bytes_in = 0;
  std::optional<udp::endpoint> relay;  // the program's server socket, learnt from its first send
  const auto start = Clock::now();

  for (std::size_t round = 0; round < ROUNDS; ++round) {
    std::vector<Bytes> out_burst, in_burst;
    // A burst of 32 covers the eight shapes four times, and adding the round shifts the order:
    // round 3 starts with the 32-byte transport datagram.
    for (std::size_t i = 0; i < BURST; ++i) out_burst.push_back(make_datagram(i + round, rng));
    for (const auto& datagram : out_burst) {
      client.send(datagram, local);
      bytes_out += datagram.size();
    }
    sent_out += BURST;
    // From the second round on the server's burst travels while the client's is in flight.
    if (relay) {
      // The extra 3 keeps the two directions out of step: in round 1 the client starts at shape 1
      // and the server at shape 4.
      for (std::size_t i = 0; i < BURST; ++i) in_burst.push_back(make_datagram(i + round + 3, rng));
      for (const auto& datagram : in_burst) {
        server.send(server_side.seal(datagram, rng), *relay);
        bytes_in += datagram.size();
      }
      sent_in += BURST;
    }

    for (const auto& expected : out_burst) {
      udp::endpoint from;
      const auto wire = server.receive(from);
      // Stops at the first timeout instead of waiting two seconds for each remaining datagram; the
      // shortfall shows in the totals.
      if (!wire) break;
      ++received_out;
      relay = from;
      const auto plain = server_side.open(*wire);
      // Compares in sending order, so a datagram that arrives out of place counts as altered too.
      if (!plain || *plain != expected) ++altered_out;
    }
    for (const auto& expected : in_burst) {
      udp::endpoint from;
      const auto plain = client.receive(from);
      if (!plain) break;
      ++received_in;
      // An answer must also come from the address the client sent to, not just carry the right
      // bytes.
      if (*plain != expected || from != local) ++altered_in;
    }
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  std::printf(
      "lwo %s: client to server %zu sent, %zu received, %zu altered; server to client %zu sent, "
      "%zu received, %zu altered; %lld ms\n",
      name, sent_out, received_out, altered_out, sent_in, received_in, altered_in,
      static_cast<long long>(took.count()));
  EXPECT_EQ(received_out, sent_out);
  EXPECT_EQ(altered_out, 0u);
  // The first round has no server burst, which leaves 7 * 32 = 224. The check also fails if the
  // relay address was not learnt in that round.
  EXPECT_EQ(sent_in, (ROUNDS - 1) * BURST);
  EXPECT_EQ(received_in, sent_in);
  EXPECT_EQ(altered_in, 0u);

  // SIGUSR1: the counters of the plain datagrams, nothing dropped.
  const std::string traffic = fmt::format(
      "[INFO] Traffic: to server {} datagrams, {} bytes; to client {} datagrams, {} bytes; "
      "dropped: no client yet 0, source check 0, v2 reject 0, random source 0, send failure 0",
      sent_out, bytes_out, sent_in, bytes_in);
  EXPECT_EQ(test::ask_for_line(program, SIGUSR1, "[INFO] Traffic: ", traffic), traffic);
  EXPECT_EQ(program.stop(SIGTERM).signal, SIGTERM);
}

INSTANTIATE_TEST_SUITE_P(BothVersions, LwoProgram,
                         ::testing::Values(LwoVersion::V1, LwoVersion::V2), [](const auto& info) {
                           return info.param == LwoVersion::V1 ? std::string("V1")
                                                               : std::string("V2");
                         });

TEST(LwoProgramOffload, TheEnvironmentSwitchesTurnEachOffloadOffAndSaySo) {
  const struct {
    const char* name;
    std::vector<std::string> env;
    bool segmentation;
    bool coalescing;
    std::vector<std::string> lines;
  } cases[] = {
      {"default", {}, true, true, {}},
      {"QUILLON_GSO=0",
       {"QUILLON_GSO=0"},
       false,
       true,
       {"[INFO] QUILLON_GSO=0: UDP segmentation offload is off"}},
      {"QUILLON_GRO=0",
       {"QUILLON_GRO=0"},
       true,
       false,
       {"[INFO] QUILLON_GRO=0: UDP receive coalescing is off"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server coalesces what it receives: runs that the program sent segmented come whole.
    Peer server;
    Peer client;
    // Has to be set before the program sends. A skip here leaves the whole test, not just this
    // case.
    if (!test::coalesce(server.native_handle())) GTEST_SKIP() << "no UDP receive coalescing here";
    test::Process program({test::program_path(), "--server", "127.0.0.1", "--port",
                           std::to_string(server.endpoint().port()), "lwo", "--server-public-key",
                           SERVER_KEY_BASE64, "--lwo-version", "v2"},
                          {c.env, {"QUILLON_GSO", "QUILLON_GRO"}});
    const auto line = program.read_stdout_line(5s);
    ASSERT_TRUE(line.has_value()) << program.all_stderr();
    const udp::endpoint local(asio::ip::address_v4::loopback(), test::parse_listening_line(*line));

    // The check is passed over when the socket states cannot be obtained; otherwise exactly two
    // sockets are expected, both in the same state.
    if (const auto states = test::coalescing_of_udp_sockets(
            program.pid(), {server.native_handle(), client.native_handle()})) {
      EXPECT_EQ(*states, std::vector<int>(2, c.coalescing ? 1 : 0)) << "UDP_GRO of both sockets";
    }

    // A burst of transport data: the program takes several at a time and sends them on as runs.
    // The server's receive queue (the system's default) holds the whole burst.
    constexpr std::size_t BURST = 64;
    // Segmentation offload needs segments of one size, so identical lengths let the whole burst
    // form runs.
    const Bytes transport = [] {
      Bytes bytes(1000, 0x5A);
      bytes[0] = 4;
      bytes[1] = bytes[2] = bytes[3] = 0;
      return bytes;
    }();
    for (std::size_t i = 0; i < BURST; ++i) client.send(transport, local);
    auto batch = net::ReceiveBatch::create(net::MAX_IPV6_PAYLOAD).value();
    std::size_t received = 0;
    bool coalesced = false;
    // Ends once all 64 have come or after two seconds of silence, so a loss fails the count below
    // instead of hanging.
    while (received < BURST) {
      pollfd p{server.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) break;
      const auto count = batch.receive(server.native_handle());
      if (!count) continue;
      for (std::size_t i = 0; i < *count; ++i) {
        EXPECT_EQ(batch.datagram(i).size(), transport.size());
        // A datagram with no spare room behind it is taken as part of a coalesced run, where the
        // next one follows directly. One such datagram is enough to set the flag.
        coalesced = coalesced || batch.with_room(i).size() == batch.datagram(i).size();
      }
      received += *count;
    }
    EXPECT_EQ(received, BURST);
    // Checked both ways: with segmentation off, a single coalesced run fails the case.
    EXPECT_EQ(coalesced, c.segmentation) << "runs reached the server segmented, or did not";

    // Stopped before its stderr is read, so that the log is complete.
    program.stop();
    std::vector<std::string> info;
    std::istringstream err(program.all_stderr());
    for (std::string text; std::getline(err, text);) {
      if (text.find("QUILLON_") != std::string::npos) info.push_back(text);
    }
    // Compares the whole list, so the default case also fails if any line mentions a switch.
    EXPECT_EQ(info, c.lines);
  }
}

}  // namespace
}  // namespace quillon::lwo
