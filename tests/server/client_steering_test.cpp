// SPDX-License-Identifier: MIT
// The steering of new clients: the bucket hash against values worked out by hand, the program
// run by the system itself on groups of SO_REUSEPORT sockets (UDP over IPv4, IPv6 and a
// dual-stack socket, TCP listeners; 2 to 8 workers), the dealing of empty buckets, and clients
// that arrive one after another filling four workers evenly while every client stays where its
// session is.
#include "server/client_steering.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <numeric>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillon::server {
namespace {

using asio::ip::udp;

udp::endpoint endpoint(const char* ip, std::uint16_t port) {
  return {asio::ip::make_address(ip), port};
}

TEST(SteeringHash, BucketsAreTheWorkedOutValues) {
  const SteeringHash hash(0x01234567, 0x9e3779b1);
  // 192.0.2.1 is 0xc0000201: (0x01234567 ^ 0xc0000201) * 0x9e3779b1 = 0x810d9386 (mod 2^32);
  // with port 51820: (0x810d9386 ^ 0xca6c) * 0x9e3779b1 = 0x4700c4ca, whose top 10 bits are 284.
  EXPECT_EQ(hash.bucket(key_of(endpoint("192.0.2.1", 51820))), 284u);
  // The same client on a dual-stack socket, as ::ffff:192.0.2.1: the packet is IPv4 all the same.
  EXPECT_EQ(hash.bucket(key_of(endpoint("::ffff:192.0.2.1", 51820))), 284u);
  // 2001:db8::1, the words 0x20010db8, 0, 0, 1 and the port.
  EXPECT_EQ(hash.bucket(key_of(endpoint("2001:db8::1", 51820))), 687u);
  EXPECT_NE(hash.bucket(key_of(endpoint("192.0.2.1", 51821))), 284u);
}

TEST(SteeringHash, TheMultiplierIsOddAndTheSeedMatters) {
  EXPECT_EQ(SteeringHash(1, 2).multiplier(), 3u);
  EXPECT_EQ(SteeringHash(0x1234567800000000ULL).multiplier() % 2, 1u);
  std::size_t same = 0;
  for (std::uint16_t port = 1000; port < 1100; ++port) {
    const auto key = key_of(endpoint("198.51.100.7", port));
    same += SteeringHash(1, 0x9e3779b1).bucket(key) == SteeringHash(2, 0x9e3779b1).bucket(key);
  }
  EXPECT_LT(same, 10u);
}

// --- The program, run by the system ------------------------------------------------------------

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// `count` sockets of `type` bound to one port of `ip` with SO_REUSEPORT, in order (TCP ones
// listening, which is when they join the group); empty when the system has no such address.
std::vector<Fd> group(const char* ip, int type, std::size_t count, udp::endpoint& bound) {
  std::vector<Fd> sockets;
  bound = endpoint(ip, 0);
  for (std::size_t i = 0; i < count; ++i) {
    Fd s(::socket(bound.data()->sa_family, type | SOCK_CLOEXEC, 0));
    const int one = 1;
    const int zero = 0;
    ::setsockopt(s.fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    if (bound.address().is_v6()) ::setsockopt(s.fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    if (::bind(s.fd, bound.data(), static_cast<socklen_t>(bound.size())) != 0) return {};
    if (type == SOCK_STREAM && ::listen(s.fd, 256) != 0) return {};
    socklen_t length = static_cast<socklen_t>(bound.capacity());
    ::getsockname(s.fd, bound.data(), &length);
    sockets.push_back(std::move(s));
  }
  return sockets;
}

void attach(int fd, const std::vector<sock_filter>& program) {
  const sock_fprog fprog{static_cast<unsigned short>(program.size()),
                         const_cast<sock_filter*>(program.data())};
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &fprog, sizeof fprog), 0)
      << "errno " << errno;
}

// Waits up to 5 s for something to read on any socket of `sockets`: its index, or -1.
int ready_one(const std::vector<Fd>& sockets) {
  std::vector<pollfd> polled;
  for (const auto& s : sockets) polled.push_back({s.fd, POLLIN, 0});
  if (::poll(polled.data(), polled.size(), 5000) <= 0) return -1;
  for (std::size_t i = 0; i < polled.size(); ++i) {
    if (polled[i].revents & POLLIN) return static_cast<int>(i);
  }
  return -1;
}

// Takes one datagram, or one connection, from socket `fd`: the client's address.
udp::endpoint take_one(int fd, int type) {
  udp::endpoint from;
  socklen_t length = static_cast<socklen_t>(from.capacity());
  if (type == SOCK_STREAM) {
    const int accepted = ::accept4(fd, from.data(), &length, SOCK_CLOEXEC);
    if (accepted >= 0) ::close(accepted);
  } else {
    char byte = 0;
    ::recvfrom(fd, &byte, 1, 0, from.data(), &length);
  }
  return from;
}

// A client socket of `type` at `from_ip` that has sent its first datagram to the group at `to`
// (or connected to it). An IPv4 client of a dual-stack group reaches it at 127.0.0.1.
Fd client_toward(const udp::endpoint& to, const char* from_ip, int type) {
  const bool v4 = std::string_view(from_ip).find(':') == std::string_view::npos;
  const udp::endpoint target = v4 ? endpoint("127.0.0.1", to.port()) : to;
  Fd s(::socket(v4 ? AF_INET : AF_INET6, type | SOCK_CLOEXEC, 0));
  EXPECT_EQ(::connect(s.fd, target.data(), static_cast<socklen_t>(target.size())), 0);
  if (type == SOCK_DGRAM) {
    EXPECT_EQ(::send(s.fd, "x", 1, 0), 1);
  }
  return s;
}

struct ProgramCase {
  const char* name;
  const char* group_ip;
  const char* client_ip;
  int type;
  std::size_t workers;
};

void PrintTo(const ProgramCase& c, std::ostream* out) {
  *out << c.name;
}

class SteeringProgram : public ::testing::TestWithParam<ProgramCase> {};

// Every client lands on the socket that the table names for its bucket, as the hash computes
// it from the client's address and port.
TEST_P(SteeringProgram, EachClientLandsOnTheWorkerOfItsBucket) {
  const auto& c = GetParam();
  udp::endpoint bound;
  auto sockets = group(c.group_ip, c.type, c.workers, bound);
  if (sockets.empty()) GTEST_SKIP() << "no " << c.group_ip << " here";
  const SteeringHash hash(0x5eed5eed12345677ULL);
  std::vector<std::uint8_t> worker_of(STEERING_BUCKETS);
  for (std::size_t b = 0; b < STEERING_BUCKETS; ++b) {
    worker_of[b] = static_cast<std::uint8_t>((b * 7 + b / 3) % c.workers);
  }
  attach(sockets.back().fd, steering_program(hash, worker_of, c.workers));

  constexpr std::size_t CLIENTS = 150;
  std::vector<Fd> clients;
  std::vector<std::size_t> landed(c.workers, 0);
  for (std::size_t i = 0; i < CLIENTS; ++i) {
    clients.push_back(client_toward(bound, c.client_ip, c.type));
    const int at = ready_one(sockets);
    ASSERT_GE(at, 0) << "client " << i << " reached no socket";
    const auto from = take_one(sockets[static_cast<std::size_t>(at)].fd, c.type);
    EXPECT_EQ(static_cast<std::size_t>(at), worker_of[hash.bucket(key_of(from))])
        << "client " << from;
    ++landed[static_cast<std::size_t>(at)];
  }
  for (std::size_t w = 0; w < c.workers; ++w) EXPECT_GT(landed[w], 0u) << "worker " << w;
}

INSTANTIATE_TEST_SUITE_P(
    Groups, SteeringProgram,
    ::testing::Values(ProgramCase{"UdpIpv4FourWorkers", "127.0.0.1", "127.0.0.1", SOCK_DGRAM, 4},
                      ProgramCase{"UdpIpv4TwoWorkers", "127.0.0.1", "127.0.0.1", SOCK_DGRAM, 2},
                      ProgramCase{"UdpIpv4ThreeWorkers", "127.0.0.1", "127.0.0.1", SOCK_DGRAM, 3},
                      ProgramCase{"UdpIpv4EightWorkers", "127.0.0.1", "127.0.0.1", SOCK_DGRAM, 8},
                      ProgramCase{"UdpIpv6", "::1", "::1", SOCK_DGRAM, 4},
                      ProgramCase{"UdpIpv4OnDualStack", "::", "127.0.0.1", SOCK_DGRAM, 4},
                      ProgramCase{"TcpIpv4", "127.0.0.1", "127.0.0.1", SOCK_STREAM, 4},
                      ProgramCase{"TcpIpv6", "::1", "::1", SOCK_STREAM, 3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SteeringProgramSize, StaysWithinWhatTheSystemTakes) {
  const SteeringHash hash(7);
  for (const std::size_t workers : {2u, 4u, 5u, 16u, 17u, 256u}) {
    const std::vector<std::uint8_t> worker_of(STEERING_BUCKETS, 1);
    EXPECT_LE(steering_program(hash, worker_of, workers).size(), 4096u) << workers;
  }
}

// --- Dealing the empty buckets ------------------------------------------------------------------

struct Buckets {
  std::vector<std::uint32_t> sessions_in = std::vector<std::uint32_t>(STEERING_BUCKETS, 0);
  std::vector<std::uint8_t> worker_of = std::vector<std::uint8_t>(STEERING_BUCKETS, 0);

  explicit Buckets(std::size_t workers) {
    for (std::size_t b = 0; b < STEERING_BUCKETS; ++b) {
      worker_of[b] = static_cast<std::uint8_t>(b % workers);
    }
  }
  std::vector<std::size_t> empty_per_worker(std::size_t workers) const {
    std::vector<std::size_t> held(workers, 0);
    for (std::size_t b = 0; b < STEERING_BUCKETS; ++b) held[worker_of[b]] += sessions_in[b] == 0;
    return held;
  }
};

TEST(DealEmptyBuckets, LevelWorkersKeepAnEvenDealAndNothingMoves) {
  Buckets buckets(4);
  const std::vector<std::size_t> sessions_on = {5, 5, 5, 5};
  EXPECT_EQ(deal_empty_buckets(sessions_on, buckets.sessions_in, buckets.worker_of), 0u);
  EXPECT_EQ(buckets.empty_per_worker(4), (std::vector<std::size_t>{256, 256, 256, 256}));
}

TEST(DealEmptyBuckets, AWorkerTwoSessionsAheadGetsNoNewClient) {
  Buckets buckets(4);
  // Four new clients would bring the others level with it: 4/3 each, none for worker 0.
  const std::vector<std::size_t> sessions_on = {2, 0, 0, 0};
  buckets.sessions_in[0] = 1;  // worker 0's sessions, in two of its buckets
  buckets.sessions_in[4] = 1;
  EXPECT_GT(deal_empty_buckets(sessions_on, buckets.sessions_in, buckets.worker_of), 0u);
  EXPECT_EQ(buckets.worker_of[0], 0) << "a bucket with a session keeps its worker";
  EXPECT_EQ(buckets.worker_of[4], 0);
  const auto held = buckets.empty_per_worker(4);
  EXPECT_EQ(held[0], 0u);
  EXPECT_EQ(held[1] + held[2] + held[3], STEERING_BUCKETS - 2);
  EXPECT_LE(std::max({held[1], held[2], held[3]}) - std::min({held[1], held[2], held[3]}), 1u);
  // Dealt once, the same counts move nothing more.
  EXPECT_EQ(deal_empty_buckets(sessions_on, buckets.sessions_in, buckets.worker_of), 0u);
}

TEST(DealEmptyBuckets, SharesFollowWhatFourNewClientsWouldNeedToLevelTheWorkers) {
  Buckets buckets(4);
  // Level 16.75: worker 3 would take 1.75 of four new clients, the others 0.75 each.
  const std::vector<std::size_t> sessions_on = {16, 16, 16, 15};
  deal_empty_buckets(sessions_on, buckets.sessions_in, buckets.worker_of);
  const auto held = buckets.empty_per_worker(4);
  EXPECT_EQ(held[3], 448u);  // 1,024 * 1.75 / 4
  EXPECT_EQ(held[0], 192u);  // 1,024 * 0.75 / 4
  EXPECT_EQ(held[1], 192u);
  EXPECT_EQ(held[2], 192u);
}

// --- The steering with real sockets -------------------------------------------------------------

// Four sockets standing in for four workers' listening sockets (UDP for lwo, TCP listeners for
// udp-over-tcp): each arriving client is "opened" on the worker whose socket took it, as a worker
// would, and swept as a worker's expiry tick would. No wait between programs, and no quiet time
// before lwo's deals, so that the test need not sleep.
class Steering : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    sockets_ = group("127.0.0.1", type(), 4, bound_);
    ASSERT_EQ(sockets_.size(), 4u);
    ASSERT_FALSE(steering_.steer(sockets_[0].fd));
  }

  int type() const { return GetParam(); }

  // A new client sends one datagram (or connects): the worker that took it, and its address.
  std::pair<std::size_t, udp::endpoint> arrive() {
    clients_.push_back(client_toward(bound_, "127.0.0.1", type()));
    return take();
  }
  std::pair<std::size_t, udp::endpoint> take() {
    const int at = ready_one(sockets_);
    EXPECT_GE(at, 0);
    const auto worker = static_cast<std::size_t>(std::max(at, 0));
    return {worker, take_one(sockets_[worker].fd, type())};
  }

  udp::endpoint bound_;
  std::vector<Fd> sockets_;
  std::vector<Fd> clients_;
  std::atomic<bool> stopping_{false};
  ClientSteering steering_{
      4, GetParam() == SOCK_STREAM, 0x1234567890abcdefULL, stopping_,
      SteeringTiming{std::chrono::milliseconds(0), std::chrono::milliseconds(0)}};
};

TEST_P(Steering, ClientsArrivingOneAfterAnotherFillFourWorkersWithin15Percent) {
  std::map<std::uint16_t, std::size_t> worker_of_client;
  for (int i = 0; i < 64; ++i) {
    const auto [worker, from] = arrive();
    steering_.opened(worker, key_of(from));
    steering_.swept(worker);
    worker_of_client[from.port()] = worker;
  }
  const auto sessions = steering_.sessions_per_worker();
  for (std::size_t w = 0; w < 4; ++w) {
    EXPECT_GE(sessions[w], 14u) << "worker " << w;
    EXPECT_LE(sessions[w], 18u) << "worker " << w;
  }
  if (type() == SOCK_STREAM) return;
  // Every client's next datagram goes where its session is, however the buckets were dealt.
  for (auto& client : clients_) {
    ASSERT_EQ(::send(client.fd, "y", 1, 0), 1);
    const auto [worker, from] = take();
    EXPECT_EQ(worker, worker_of_client[from.port()]) << from;
  }
}

TEST_P(Steering, ClosedSessionsFreeTheirBucketsAndTheCountsFollow) {
  std::vector<std::pair<std::size_t, udp::endpoint>> arrived;
  for (int i = 0; i < 8; ++i) {
    arrived.push_back(arrive());
    steering_.opened(arrived.back().first, key_of(arrived.back().second));
  }
  for (const auto& [worker, from] : arrived) steering_.closed(worker, key_of(from));
  steering_.swept(0);
  const auto sessions = steering_.sessions_per_worker();
  EXPECT_EQ(std::accumulate(sessions.begin(), sessions.end(), std::size_t{0}), 0u);
  // All buckets empty and the workers level: an even deal again.
  std::vector<std::size_t> held(4, 0);
  for (const auto worker : steering_.table()) ++held[worker];
  EXPECT_EQ(held, (std::vector<std::size_t>{256, 256, 256, 256}));
}

TEST_P(Steering, AWorkerNumberPastTheGroupIsIgnored) {
  steering_.opened(7, key_of(endpoint("127.0.0.1", 1)));
  steering_.closed(7, key_of(endpoint("127.0.0.1", 1)));
  const auto sessions = steering_.sessions_per_worker();
  EXPECT_EQ(std::accumulate(sessions.begin(), sessions.end(), std::size_t{0}), 0u);
}

INSTANTIATE_TEST_SUITE_P(Transports, Steering, ::testing::Values(SOCK_DGRAM, SOCK_STREAM),
                         [](const auto& info) {
                           return std::string(info.param == SOCK_STREAM ? "Tcp" : "Udp");
                         });

// lwo clients that arrive together: while some of their sessions open, the others' first
// datagrams still wait in the workers' queues. No empty bucket may move meanwhile, or a waiting
// client's next datagram would go to another worker and open a second session there.
TEST(SteeringLwo, ClientsArrivingTogetherStayWhereTheirFirstDatagramWent) {
  udp::endpoint bound;
  auto sockets = group("127.0.0.1", SOCK_DGRAM, 4, bound);
  ASSERT_EQ(sockets.size(), 4u);
  std::atomic<bool> stopping{false};
  ClientSteering steering(4, false, 0xfeedULL, stopping,
                          SteeringTiming{std::chrono::milliseconds(0), std::chrono::hours(1)});
  ASSERT_FALSE(steering.steer(sockets[0].fd));
  constexpr int CLIENTS = 32;
  std::vector<Fd> clients;
  for (int i = 0; i < CLIENTS; ++i) {
    clients.push_back(client_toward(bound, "127.0.0.1", SOCK_DGRAM));
  }
  std::map<std::uint16_t, std::size_t> first;
  std::vector<std::pair<std::size_t, udp::endpoint>> waiting;
  for (int i = 0; i < CLIENTS; ++i) {
    const int at = ready_one(sockets);
    ASSERT_GE(at, 0);
    const auto from = take_one(sockets[static_cast<std::size_t>(at)].fd, SOCK_DGRAM);
    first[from.port()] = static_cast<std::size_t>(at);
    waiting.emplace_back(static_cast<std::size_t>(at), from);
  }
  // Half of them get their sessions, with sweeps between, within the quiet time.
  for (int i = 0; i < CLIENTS / 2; ++i) {
    steering.opened(waiting[i].first, key_of(waiting[i].second));
    steering.swept(waiting[i].first);
  }
  for (auto& client : clients) ASSERT_EQ(::send(client.fd, "y", 1, 0), 1);
  for (int i = 0; i < CLIENTS; ++i) {
    const int at = ready_one(sockets);
    ASSERT_GE(at, 0);
    const auto from = take_one(sockets[static_cast<std::size_t>(at)].fd, SOCK_DGRAM);
    EXPECT_EQ(static_cast<std::size_t>(at), first[from.port()]) << from;
  }
}

}  // namespace
}  // namespace quillon::server
