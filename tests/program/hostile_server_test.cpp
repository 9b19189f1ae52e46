// SPDX-License-Identifier: MIT
// Hostile input from the internet side against the server program: junk of every length class
// and random bytes from many source ports, floods of clients beyond the session cap, TCP
// streams that never finish a frame. Sessions never exceed the cap, nothing is sent to an
// address whose datagrams were not valid, and once the idle timeout has passed the program holds
// the descriptors and about the memory it held at the start. Also measures the memory of an idle
// session.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <set>
#include <thread>

#include "support/hostile.hpp"
#include "support/server.hpp"

namespace quillon::test::server_side {
namespace {

using hostile::LENGTH_CLASSES;
using hostile::settled_usage_of;
using hostile::Usage;
using test::SERVER_KEY;
using test::SERVER_KEY_BASE64;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif

// Whether the format makes a well-formed WireGuard message of `wire`: restored as the server
// restores it (v1 with the server's key, v2 with its tag checks), then a type 1 to 4 with three
// zero bytes after it at its size (148, 92, 64, or 32 and more in 16-byte blocks).
bool acceptable(LwoVersion version, Bytes wire) {
  std::size_t n = wire.size();
  if (version == LwoVersion::V1) {
    const std::size_t prefix = n == 0 ? 0 : v1_prefix(wire[0] ^ SERVER_KEY[0]);
    if (prefix != 0 && n >= prefix) {
      for (std::size_t i = 0; i < prefix; ++i) wire[i] ^= SERVER_KEY[i % 32];
      wire[1] = 0;
    }
  } else if (n >= 2 && (wire[1] & 0xC0) == 0x40) {
    const auto s = [&](std::size_t j) {
      return static_cast<std::uint8_t>(SERVER_KEY[j % 32] + n + j);
    };
    if (n < 4 || wire[1] != (0x40 | ((SERVER_KEY[0] + n) & 0x3F)) || wire[2] != s(2) ||
        wire[3] != s(3)) {
      return false;
    }
    const auto type = static_cast<std::uint8_t>(wire[0] ^ s(0));
    const bool fits = (type == 1 && n >= 148 && n <= 404) || (type == 2 && n >= 92 && n <= 348) ||
                      (type == 4 && n >= 32);
    if (!fits) return false;
    for (std::size_t j = 0; j < v2_prefix(type); ++j) wire[j] ^= s(j);
    wire[1] = 0;
    if (type != 4) n = v2_prefix(type);
  }
  if (n < 4 || wire[1] != 0 || wire[2] != 0 || wire[3] != 0) return false;
  switch (wire[0]) {
    case 1:
      return n == 148;
    case 2:
      return n == 92;
    case 3:
      return n == 64;
    case 4:
      return n >= 32;
    default:
      return false;
  }
}

// Junk of one length class in one of five shapes: random; a plain type byte; a type byte that
// the key turns into 1 to 4; that with, under v2, the tag and reserved bytes of its length; and
// that with one of them wrong.
Bytes junk(LwoVersion version, std::size_t length, int shape, std::mt19937& random) {
  Bytes out = hostile::random_bytes(length, random);
  if (length == 0 || shape == 0) return out;
  const auto type = static_cast<std::uint8_t>(1 + random() % 4);
  if (shape == 1) {
    out[0] = type;
    return out;
  }
  if (version == LwoVersion::V1) {
    out[0] = type ^ SERVER_KEY[0];
    return out;
  }
  const auto s = [&](std::size_t j) {
    return static_cast<std::uint8_t>(SERVER_KEY[j % 32] + length + j);
  };
  out[0] = type ^ s(0);
  if (length > 1) out[1] = static_cast<std::uint8_t>(0x40 | ((SERVER_KEY[0] + length) & 0x3F));
  if (length > 2) out[2] = s(2);
  if (length > 3) out[3] = s(3) ^ (shape == 4 ? 1 : 0);
  return out;
}

// The test's stand-in for WireGuard: answers every datagram it gets, and counts them and the
// session sockets they came from.
class EchoingWireguard {
 public:
  EchoingWireguard() {
    thread_ = std::thread([this] {
      while (!stop_) {
        const auto got = receive_with_sender(socket_.get(), 20ms);
        if (!got) continue;
        ++received_;
        {
          std::lock_guard lock(mutex_);
          sessions_.insert(got->port());
        }
        // The answer of WireGuard: a transport message of the same size class.
        const Bytes answer = wireguard_message(4, 32);
        ::sendto(socket_.get(), answer.data(), answer.size(), MSG_DONTWAIT,
                 reinterpret_cast<const sockaddr*>(&got->from), sizeof got->from);
      }
    });
  }
  ~EchoingWireguard() {
    stop_ = true;
    thread_.join();
  }
  std::uint16_t port() const { return local_port(socket_.get()); }
  int received() const { return received_.load(); }
  std::size_t sessions() {
    std::lock_guard lock(mutex_);
    return sessions_.size();
  }

 private:
  Fd socket_ = udp_socket();
  std::atomic<bool> stop_{false};
  std::atomic<int> received_{0};
  std::mutex mutex_;
  std::set<std::uint16_t> sessions_;
  std::thread thread_;
};

std::vector<std::string> lwo_args(LwoVersion version, std::uint16_t forward, int cap, int idle) {
  std::vector<std::string> args = {"--listen",
                                   "127.0.0.1:0",
                                   "--forward",
                                   "127.0.0.1:" + std::to_string(forward),
                                   "--threads",
                                   "2",
                                   "--max-sessions",
                                   std::to_string(cap),
                                   "--idle-timeout",
                                   std::to_string(idle),
                                   "lwo",
                                   "--server-public-key",
                                   SERVER_KEY_BASE64};
  if (version == LwoVersion::V1) {
    args.insert(args.end(), {"--lwo-version", "v1", "--client-public-key", SERVER_KEY_BASE64});
  } else {
    args.insert(args.end(), {"--lwo-version", "v2"});
  }
  return args;
}

// Waits until the program's descriptors are back to `start`, or `timeout` passes.
Usage usage_back_to(int pid, const Usage& start, std::chrono::milliseconds timeout) {
  Usage now = settled_usage_of(pid);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (now.descriptors > start.descriptors && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    now = settled_usage_of(pid);
  }
  return now;
}

class ServerHostile : public ::testing::TestWithParam<LwoVersion> {};

TEST_P(ServerHostile, JunkOfEveryLengthGetsNoSessionAndNoAnswer) {
  EchoingWireguard wireguard;
  ServerProgram server(lwo_args(GetParam(), wireguard.port(), 64, 1));
  ASSERT_NE(server.port(), 0) << server.process().all_stderr();
  const Usage start = settled_usage_of(server.pid());

  std::mt19937 random(12);
  std::vector<Fd> strangers;
  for (int i = 0; i < 128; ++i) strangers.push_back(udp_socket());
  int sent = 0;
  for (int round = 0; round < 3; ++round) {
    for (const auto length : LENGTH_CLASSES) {
      for (int shape = 0; shape < 5; ++shape) {
        const Bytes datagram = junk(GetParam(), length, shape, random);
        if (acceptable(GetParam(), datagram)) continue;  // a forged but well-formed message
        send_to_port(strangers[random() % strangers.size()].get(), server.port(), datagram);
        ++sent;
      }
    }
    for (int i = 0; i < 200; ++i) {
      const Bytes datagram = hostile::random_bytes(hostile::random_length(random), random);
      if (acceptable(GetParam(), datagram)) continue;
      send_to_port(strangers[random() % strangers.size()].get(), server.port(), datagram);
      ++sent;
    }
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(wireguard.received(), 0) << "junk reached WireGuard";
  for (auto& stranger : strangers) {
    EXPECT_FALSE(receive_datagram(stranger.get(), 0ms).has_value()) << "a stranger got an answer";
  }
  const Usage end = settled_usage_of(server.pid());
  EXPECT_EQ(end.descriptors, start.descriptors) << hostile::describe(start, end);

  ::kill(server.pid(), SIGUSR1);
  ASSERT_EQ(server.process().stop(SIGTERM).code, 0);
  const auto summaries = lines_with(server.process().all_stderr(), "Traffic: ");
  ASSERT_FALSE(summaries.empty());
  EXPECT_TRUE(
      summaries.front().starts_with("[INFO] Traffic: 0 sessions open; to WireGuard 0 "
                                    "datagrams"))
      << summaries.front();
  std::printf("%d junk datagrams: %s\n", sent, hostile::describe(start, end).c_str());
}

TEST_P(ServerHostile, AFloodOfClientsStaysWithinTheCapAndIsForgottenAfterTheIdleTimeout) {
  constexpr int CAP = 64;
  constexpr int CLIENTS = 300;
  EchoingWireguard wireguard;
  ServerProgram server(lwo_args(GetParam(), wireguard.port(), CAP, 1));
  ASSERT_NE(server.port(), 0) << server.process().all_stderr();
  const Usage start = settled_usage_of(server.pid());

  const Bytes initiation = GetParam() == LwoVersion::V1
                               ? v1_wire(wireguard_message(1, 148), SERVER_KEY, 0)
                               : v2_wire(wireguard_message(1, 148), 20, 0);
  std::vector<Fd> clients;
  std::size_t most_descriptors = 0;
  for (int i = 0; i < CLIENTS; ++i) {
    clients.push_back(udp_socket());
    for (int repeat = 0; repeat < 3; ++repeat) {
      send_to_port(clients.back().get(), server.port(), initiation);
    }
    if (i % 50 == 49) {
      most_descriptors = std::max(most_descriptors, hostile::usage_of(server.pid()).descriptors);
    }
  }
  // A loaded machine takes its time over the flood: wait for the cap's worth of sessions, then
  // for their answers. WireGuard's count only grows, so waiting cannot hide one too many.
  EXPECT_TRUE(eventually([&] { return wireguard.sessions() >= static_cast<std::size_t>(CAP); }))
      << wireguard.sessions() << " sessions reached WireGuard";
  most_descriptors = std::max(most_descriptors, settled_usage_of(server.pid()).descriptors);
  EXPECT_LE(most_descriptors, start.descriptors + CAP);
  EXPECT_EQ(wireguard.sessions(), static_cast<std::size_t>(CAP));

  // Only clients with a session hear anything: one answer for each datagram of theirs.
  std::vector<int> answers(clients.size(), 0);
  const auto answered = [&] {
    for (std::size_t i = 0; i < clients.size(); ++i) {
      while (receive_datagram(clients[i].get(), 0ms)) ++answers[i];
    }
    return std::count_if(answers.begin(), answers.end(), [](int n) { return n > 0; });
  };
  EXPECT_TRUE(eventually([&] { return answered() >= CAP; })) << answered() << " clients answered";
  for (const int n : answers) EXPECT_LE(n, 3);
  EXPECT_EQ(answered(), CAP);

  const Usage end = usage_back_to(server.pid(), start, 5s);
  EXPECT_EQ(end.descriptors, start.descriptors) << hostile::describe(start, end);
  EXPECT_LT(end.rss_kib, start.rss_kib + hostile::RSS_GROWTH_LIMIT_KIB)
      << hostile::describe(start, end);
  ASSERT_EQ(server.process().stop(SIGTERM).code, 0);
  const std::string err = server.process().all_stderr();
  EXPECT_EQ(lines_with(err, "Session limit of 64 reached").size(), 1u) << err;
  EXPECT_EQ(lines_with(err, "Session opened").size(), static_cast<std::size_t>(CAP));
  EXPECT_EQ(lines_with(err, "(idle)").size(), static_cast<std::size_t>(CAP));
  std::printf("%d clients, cap %d: at most %zu sessions open; %s\n", CLIENTS, CAP,
              most_descriptors - start.descriptors, hostile::describe(start, end).c_str());
}

INSTANTIATE_TEST_SUITE_P(Versions, ServerHostile, testing::Values(LwoVersion::V1, LwoVersion::V2),
                         [](const auto& info) { return std::string(to_string(info.param)); });

TEST(ServerMemory, AnIdleSessionTakesLessThanEightKibibytesBesideItsSocket) {
  constexpr int WARM = 64;
  constexpr int SESSIONS = 2000;
  Fd wireguard = udp_socket();  // silent: the sessions stay idle
  ServerProgram server(lwo_args(LwoVersion::V2, local_port(wireguard.get()), 4096, 60));
  ASSERT_NE(server.port(), 0) << server.process().all_stderr();
  const Bytes initiation = v2_wire(wireguard_message(1, 148), 20, 0);
  std::vector<Fd> clients;
  // Standard error is read as it comes: a full pipe would hold the program at its next line.
  std::size_t logged = 0;
  const auto wait_for_descriptors = [&](std::size_t count) {
    Usage usage = hostile::usage_of(server.pid());
    for (int i = 0; i < 500 && usage.descriptors < count; ++i) {
      logged += server.process().all_stderr().size();
      std::this_thread::sleep_for(5ms);
      usage = hostile::usage_of(server.pid());
    }
    return settled_usage_of(server.pid());
  };
  // 250 clients at a time, so that no first datagram is lost in a full receive queue.
  const auto open_sessions = [&](int count) {
    const std::size_t first = hostile::usage_of(server.pid()).descriptors;
    for (int i = 0; i < count; ++i) {
      clients.push_back(udp_socket());
      send_to_port(clients.back().get(), server.port(), initiation);
      if (i % 250 == 249) wait_for_descriptors(first + i + 1);
    }
  };
  const Usage base = settled_usage_of(server.pid());
  // The first sessions grow the allocator's pools and the session table to a working size.
  open_sessions(WARM);
  const Usage before = wait_for_descriptors(base.descriptors + WARM);
  ASSERT_EQ(before.descriptors, base.descriptors + WARM);
  open_sessions(SESSIONS);
  const Usage after = wait_for_descriptors(before.descriptors + SESSIONS);
  ASSERT_EQ(after.descriptors, before.descriptors + SESSIONS) << hostile::describe(before, after);
  logged += server.process().all_stderr().size();
  const double per_session = (after.rss_kib - before.rss_kib) * 1024.0 / SESSIONS;
  std::printf("resident memory per idle session: %.0f bytes (%s)\n", per_session,
              hostile::describe(before, after).c_str());
  RecordProperty("bytes_per_idle_session", static_cast<int>(per_session));
  if (!SANITIZED) {
    EXPECT_LT(per_session, 8192.0);
  }
  EXPECT_EQ(server.stop(SIGTERM).code, 0);
}

// --- udp-over-tcp -----------------------------------------------------------------------------

TEST(ServerHostileTcp, ConnectionsBeyondTheCapAndUnfinishedFramesAreClosedAndForgotten) {
  constexpr int CAP = 32;
  EchoingWireguard wireguard;
  ServerProgram server({"--listen", "127.0.0.1:0", "--forward",
                        "127.0.0.1:" + std::to_string(wireguard.port()), "--threads", "2",
                        "--max-sessions", std::to_string(CAP), "--idle-timeout", "1",
                        "udp-over-tcp"});
  ASSERT_NE(server.port(), 0) << server.process().all_stderr();
  const Usage start = settled_usage_of(server.pid());

  std::mt19937 random(34);
  std::vector<Fd> connections;
  for (int i = 0; i < CAP; ++i) connections.push_back(connect_to(server.port()));
  ASSERT_TRUE(eventually(
      [&] { return hostile::usage_of(server.pid()).descriptors == start.descriptors + 2 * CAP; }));
  // Beyond the cap: closed at once.
  for (int i = 0; i < 8; ++i) {
    Fd extra = connect_to(server.port());
    EXPECT_TRUE(connection_closed(extra.get(), 2s));
  }
  // Half the connections send random bytes, the other half the start of a frame of 60,000
  // bytes and then nothing.
  for (int i = 0; i < CAP; ++i) {
    if (i % 2 == 0) {
      const Bytes noise = hostile::random_bytes(1 + random() % 3000, random);
      ::send(connections[i].get(), noise.data(), noise.size(), MSG_NOSIGNAL);
    } else {
      Bytes start_of_frame = {0xEA, 0x60};
      const Bytes some = hostile::random_bytes(5000, random);
      start_of_frame.insert(start_of_frame.end(), some.begin(), some.end());
      ::send(connections[i].get(), start_of_frame.data(), start_of_frame.size(), MSG_NOSIGNAL);
    }
  }
  const Usage busy = settled_usage_of(server.pid());
  EXPECT_LE(busy.descriptors, start.descriptors + 2 * CAP);
  // Silent from now on: every connection is closed after the idle timeout.
  for (auto& connection : connections) EXPECT_TRUE(connection_closed(connection.get(), 4s));
  const Usage end = usage_back_to(server.pid(), start, 3s);
  EXPECT_EQ(end.descriptors, start.descriptors) << hostile::describe(start, end);
  EXPECT_LT(end.rss_kib, start.rss_kib + hostile::RSS_GROWTH_LIMIT_KIB)
      << hostile::describe(start, end);
  std::printf("%d connections: %s; with unfinished frames %zu KiB\n", CAP,
              hostile::describe(start, end).c_str(), busy.rss_kib);
  EXPECT_EQ(server.process().stop(SIGTERM).code, 0);
}

}  // namespace
}  // namespace quillon::test::server_side
