// SPDX-License-Identifier: MIT
#include "obfuscators/lwo.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "obfuscators/factory.hpp"
#include "obfuscators/lwo/loop.hpp"
#include "obfuscators/lwo/v1.hpp"
#include "obfuscators/lwo/v2.hpp"
#include "platform/address.hpp"
#include "platform/asio_compat.hpp"
#include "platform/os_error.hpp"
#include "support/capabilities.hpp"
#include "support/counters.hpp"
#include "support/fixtures.hpp"
#include "support/log_capture.hpp"
#include "support/offload.hpp"
#include "support/unstopped_run.hpp"

namespace quillon::lwo {
namespace {

using stats::Drop;
using test::CLIENT_KEY;
using test::counted;
using test::key_from;
using test::open_descriptor_count;
using test::SERVER_KEY;

using asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto WAIT = 2s;      // for a datagram that must come
constexpr auto QUIET = 300ms;  // for a datagram that must not come

// Type byte, reserved zeros in bytes 1 to 3, then `fill`.
Bytes message(std::uint8_t type, std::size_t n, std::uint8_t fill = 0xFF) {
  Bytes bytes(n, fill);
  for (std::size_t i = 0; i < n && i < 4; ++i) bytes[i] = 0;
  if (n > 0) bytes[0] = type;
  return bytes;
}

bool descriptor_open(int fd) {
  return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

// A UDP socket of the test: the fake WireGuard client or the fake VPN server.
class Peer {
 public:
  explicit Peer(const char* address = "127.0.0.1")
      : socket_(io_, udp::endpoint(asio::ip::make_address(address), 0)) {}

  udp::endpoint endpoint() const { return socket_.local_endpoint(); }
  int native_handle() { return socket_.native_handle(); }
  void send(const Bytes& bytes, const udp::endpoint& to) {
    socket_.send_to(asio::buffer(bytes), to);
  }
  struct Datagram {
    Bytes bytes;
    udp::endpoint from;
  };
  std::optional<Datagram> receive(std::chrono::milliseconds timeout = WAIT) {
    pollfd p{socket_.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    Datagram datagram{Bytes(65536), {}};
    datagram.bytes.resize(socket_.receive_from(asio::buffer(datagram.bytes), datagram.from));
    return datagram;
  }
  std::optional<Bytes> receive_bytes(std::chrono::milliseconds timeout = WAIT) {
    auto datagram = receive(timeout);
    if (!datagram) return std::nullopt;
    return std::move(datagram->bytes);
  }
  // Whether a datagram is waiting, left where it is.
  bool readable() {
    pollfd p{socket_.native_handle(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

 private:
  asio::io_context io_;
  udp::socket socket_;
};

// `run` on its own thread; stopping waits with a deadline so that a hang fails the test.
class Running {
 public:
  explicit Running(Obfuscator& obfuscator) : obfuscator_(obfuscator) {
    std::packaged_task<void()> task([this] { obfuscator_.run(stop_); });
    returned_ = task.get_future();
    thread_ = std::thread(std::move(task));
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  ~Running() { stop(); }

  // Sets the stop flag and returns how long `run` took to return.
  Clock::duration stop() {
    if (!thread_.joinable()) return {};
    const auto start = Clock::now();
    stop_->store(true);
    if (returned_.wait_for(5s) != std::future_status::ready) {
      std::fprintf(stderr, "run did not return within 5 s of the stop flag\n");
      std::abort();
    }
    const auto took = Clock::now() - start;
    thread_.join();
    return took;
  }

 private:
  Obfuscator& obfuscator_;
  StopFlag stop_ = std::make_shared<std::atomic<bool>>(false);
  std::future<void> returned_;
  std::thread thread_;
};

long long milliseconds(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// The obfuscator between a fake client and a fake server, built through the factory.
class LwoRelay : public ::testing::Test {
 protected:
  void start(LwoVersion version, const char* server_address = "127.0.0.1") {
    server_.emplace(server_address);
    Config config;
    config.method = ObfuscationMethod::Lwo;
    const auto address = server_->endpoint().address();
    if (address.is_v4()) {
      config.server_ipv4 = address.to_v4();
    } else {
      config.server_ipv6 = address.to_v6();
    }
    config.server_port = server_->endpoint().port();
    config.server_public_key = SERVER_KEY;
    config.public_key = CLIENT_KEY;
    config.lwo_version = version;
    auto created = create_obfuscator(config);
    ASSERT_TRUE(created.has_value()) << created.error().display();
    obfuscator_ = std::move(*created);
    local_ = udp::endpoint(asio::ip::address_v4::loopback(), obfuscator_->local_udp_port());

    // Where the server reaches the obfuscator: the server socket's port on the loopback.
    const int fd = address.is_v4() ? obfuscator_->server_fd_ipv4() : obfuscator_->server_fd_ipv6();
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length), 0);
    const auto port = ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);  // same offset in v6
    relay_ = udp::endpoint(address, port);
    running_.emplace(*obfuscator_);
  }

  // Sends from the client and returns what the server receives.
  std::optional<Bytes> outbound(const Bytes& bytes, Peer& from) {
    from.send(bytes, local_);
    return server_->receive_bytes();
  }

  // True once the obfuscator's server socket holds no datagram: the inbound loop has taken
  // what the server sent (over the loopback a datagram is queued before its send returns).
  // False when it is still there after WAIT.
  bool server_socket_drained() const {
    const int fd = std::max(obfuscator_->server_fd_ipv4(), obfuscator_->server_fd_ipv6());
    const auto deadline = Clock::now() + WAIT;
    for (;;) {
      int next_datagram = 0;  // the size of the first queued datagram, 0 when none
      if (::ioctl(fd, FIONREAD, &next_datagram) != 0) return false;
      if (next_datagram == 0) return true;
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
  }

  std::optional<Peer> server_;
  Peer client_;
  std::unique_ptr<Obfuscator> obfuscator_;
  udp::endpoint local_;  // the obfuscator's local socket
  udp::endpoint relay_;  // the obfuscator's server socket, as the server sees it
  std::optional<Running> running_;
};

TEST_F(LwoRelay, V1SendsEachDirectionInTheFormatOfItsReceiver) {
  start(LwoVersion::V1);

  // Toward the server, keyed with K[i] = 0x10 + i: byte 0 = 0x01 ^ 0x10, byte 1 random with
  // bit 7 set, the reserved zeros in bytes 2 and 3 become K[2] and K[3], and byte i from 4 on
  // = 0xFF ^ (0x10 + i mod 32) = 0xEF - (i mod 32).
  const auto initiation = outbound(message(1, 148), client_);
  ASSERT_TRUE(initiation);
  ASSERT_EQ(initiation->size(), 148u);
  EXPECT_EQ((*initiation)[0], 0x11);
  EXPECT_GE((*initiation)[1], 0x80);
  EXPECT_EQ((*initiation)[2], 0x12);
  EXPECT_EQ((*initiation)[3], 0x13);
  for (std::size_t i = 4; i < 148; ++i) {
    ASSERT_EQ((*initiation)[i], 0xEF - (i % 32)) << "byte " << i;
  }

  // A 1,000-byte transport message changes in bytes 0 to 31 only.
  const auto transport = outbound(message(4, 1000), client_);
  ASSERT_TRUE(transport);
  ASSERT_EQ(transport->size(), 1000u);
  EXPECT_EQ((*transport)[0], 0x14);
  EXPECT_GE((*transport)[1], 0x80);
  EXPECT_EQ((*transport)[31], 0xEF - 31);
  EXPECT_EQ(Bytes(transport->begin() + 32, transport->end()), Bytes(968, 0xFF));

  // Toward the client, keyed with the client key K[i] = 0x60 + i: a response with byte 0 =
  // 0x02 ^ 0x60, byte 1 = 0xC5, bytes 2 and 3 = 0x62, 0x63 and byte i from 4 on =
  // 0xFF ^ (0x60 + i mod 32) = 0x9F - (i mod 32).
  Bytes response(92);
  response[0] = 0x62;
  response[1] = 0xC5;
  response[2] = 0x62;
  response[3] = 0x63;
  for (std::size_t i = 4; i < 92; ++i) response[i] = static_cast<std::uint8_t>(0x9F - i % 32);
  server_->send(response, relay_);
  EXPECT_EQ(client_.receive_bytes(), message(2, 92));

  // What neither side recognises passes unchanged, the empty datagram included.
  for (const Bytes& other : {Bytes{}, message(0, 50), message(4, 31)}) {
    EXPECT_EQ(outbound(other, client_), other);
    server_->send(other, relay_);
    EXPECT_EQ(client_.receive_bytes(), other);
  }
}

TEST_F(LwoRelay, V2PadsHandshakesTowardTheServerAndRestoresItsAnswers) {
  start(LwoVersion::V2);

  const auto initiation = outbound(message(1, 148), client_);
  ASSERT_TRUE(initiation);
  const std::size_t n = initiation->size();
  ASSERT_GE(n, 149u);
  ASSERT_LE(n, 404u);
  // Under K[i] = 0x10 + i: byte 0 = 0x01 ^ (0x10 + N), tag 0x40 | ((0x10 + N) & 0x3F), bytes 2
  // and 3 = 0x12 + N + 2 and 0x13 + N + 3.
  const auto total = static_cast<std::uint8_t>(n);
  EXPECT_EQ((*initiation)[0], static_cast<std::uint8_t>(0x01 ^ (0x10 + total)));
  EXPECT_EQ((*initiation)[1], 0x40 | ((0x10 + total) & 0x3F));
  EXPECT_EQ((*initiation)[2], static_cast<std::uint8_t>(0x14 + total));
  EXPECT_EQ((*initiation)[3], static_cast<std::uint8_t>(0x16 + total));
  Bytes back = *initiation;
  ASSERT_EQ(v2::deobfuscate(back, SERVER_KEY), std::optional<std::size_t>(148));
  back.resize(148);
  EXPECT_EQ(back, message(1, 148));

  // A 1,000-byte transport message: N = 232, S(j) = 0xF8 + 2j; bytes 16 on unchanged.
  const auto transport = outbound(message(4, 1000, 0x00), client_);
  ASSERT_TRUE(transport);
  const Bytes expected_head = {0xFC, 0x78, 0xFC, 0xFE, 0x00, 0x02, 0x04, 0x06,
                               0x08, 0x0A, 0x0C, 0x0E, 0x10, 0x12, 0x14, 0x16};
  EXPECT_EQ(Bytes(transport->begin(), transport->begin() + 16), expected_head);
  EXPECT_EQ(Bytes(transport->begin() + 16, transport->end()), Bytes(984, 0x00));

  // From the server, with the same key: the transport message back as the client sent it,
  // a tagged datagram that fails the checks dropped, untagged ones unchanged.
  server_->send(*transport, relay_);
  EXPECT_EQ(client_.receive_bytes(), message(4, 1000, 0x00));
  Bytes altered = *transport;
  altered[2] ^= 0x01;
  server_->send(altered, relay_);
  const Bytes cookie = message(3, 64);
  server_->send(cookie, relay_);
  EXPECT_EQ(client_.receive_bytes(), cookie) << "the altered datagram is dropped";
  EXPECT_EQ(outbound(cookie, client_), cookie);
  EXPECT_EQ(outbound(Bytes{}, client_), Bytes{});
}

TEST_F(LwoRelay, DropsServerDatagramsUntilTheClientHasSent) {
  start(LwoVersion::V1);
  server_->send(message(0, 20, 0xAA), relay_);
  ASSERT_TRUE(server_socket_drained()) << "the inbound loop takes it while the slot is empty";

  ASSERT_TRUE(outbound(message(0, 10), client_));
  server_->send(message(0, 20, 0xBB), relay_);
  EXPECT_EQ(client_.receive_bytes(), message(0, 20, 0xBB));
  EXPECT_FALSE(client_.receive(QUIET));
}

TEST_F(LwoRelay, DropsDatagramsFromAnyAddressButTheServers) {
  start(LwoVersion::V2);
  ASSERT_TRUE(outbound(message(0, 10), client_));

  Peer other_port("127.0.0.1");
  Peer other_address("127.0.0.2");
  other_port.send(message(0, 20, 0x01), relay_);
  other_address.send(message(0, 20, 0x02), relay_);
  server_->send(message(0, 20, 0x03), relay_);
  EXPECT_EQ(client_.receive_bytes(), message(0, 20, 0x03));
  EXPECT_FALSE(client_.receive(QUIET));
}

TEST_F(LwoRelay, SendsRepliesToTheLatestLocalSender) {
  start(LwoVersion::V1);
  Peer second_client;
  const Bytes reply = message(0, 30, 0x42);

  const struct {
    Peer* sender;
    Peer* silent;
  } steps[] = {{&client_, &second_client}, {&second_client, &client_}, {&client_, &second_client}};
  for (const auto& step : steps) {
    ASSERT_TRUE(outbound(message(0, 10), *step.sender));
    server_->send(reply, relay_);
    EXPECT_EQ(step.sender->receive_bytes(), reply);
    EXPECT_FALSE(step.silent->receive(QUIET));
  }
}

TEST_F(LwoRelay, ServesAnIpv6ServerOnLoopback) {
  start(LwoVersion::V1, "::1");
  EXPECT_EQ(obfuscator_->server_fd_ipv4(), -1);
  EXPECT_GE(obfuscator_->server_fd_ipv6(), 0);

  const auto keepalive = outbound(message(4, 32), client_);
  ASSERT_TRUE(keepalive);
  EXPECT_EQ((*keepalive)[0], 0x14);
  Bytes reply = message(0, 40, 0x77);
  server_->send(reply, relay_);
  EXPECT_EQ(client_.receive_bytes(), reply);
}

TEST_F(LwoRelay, ReturnsAfterTheStopFlagWhileDatagramsStillFlowAndClosesItsSockets) {
  start(LwoVersion::V2);
  const int server_fd = obfuscator_->server_fd_ipv4();
  ASSERT_TRUE(outbound(message(4, 100), client_));

  // Both directions busy until the flag is set: bounded in count and time. Busy loops must not
  // keep the stop check from its tick: the run returns while datagrams still flow, long before
  // the traffic would end by its own bounds.
  std::atomic<bool> done{false};
  std::atomic<bool> ran_out{false};
  std::thread traffic([&] {
    const auto end = Clock::now() + 4s;
    for (int i = 0; i < 400000 && !done && Clock::now() < end; ++i) {
      client_.send(message(1, 148), local_);
      server_->send(message(4, 200), relay_);
      if (i % 64 == 0) std::this_thread::sleep_for(1ms);
    }
    ran_out = !done;
  });
  std::this_thread::sleep_for(250ms);
  const auto took = running_->stop();
  const bool still_flowing = !ran_out;
  done = true;
  traffic.join();
  std::printf("run returned %lld ms after the stop flag\n", milliseconds(took));
  EXPECT_TRUE(still_flowing) << "run returned only once the traffic had ended";

  EXPECT_FALSE(descriptor_open(server_fd)) << "the server socket is closed";
  asio::io_context io;
  udp::socket again(io);
  std::error_code error;
  again.open(udp::v4(), error);
  again.bind(local_, error);
  EXPECT_FALSE(error) << "the local port is free again: " << error.message();

  // A second run has nothing left to relay: it returns without waiting for a stop flag.
  EXPECT_EQ(test::run_unstopped(*obfuscator_), RunOutcome::Finished);
  EXPECT_EQ(obfuscator_->server_fd_ipv4(), server_fd) << "the numbers stay as stored";
}

TEST(LwoRun, ReturnsAtTheFirstTickWhenTheStopFlagIsAlreadySet) {
  // A run that waited one period before its first look at the flag could never return in less
  // than a period, since timers never fire early. The fastest of a few runs shows that the
  // first tick comes at once, however loaded the machine.
  Peer server;
  LwoSettings settings;
  settings.server = server.endpoint();
  settings.version = LwoVersion::V1;
  auto fastest = Clock::duration::max();
  for (int attempt = 0; attempt < 5 && fastest >= STOP_CHECK_PERIOD; ++attempt) {
    auto obfuscator = create_from_settings(settings);
    ASSERT_TRUE(obfuscator.has_value()) << obfuscator.error().display();
    const auto start = Clock::now();
    (*obfuscator)->run(std::make_shared<std::atomic<bool>>(true));
    fastest = std::min(fastest, Clock::now() - start);
  }
  std::printf("run with the flag already set returned after %lld ms\n", milliseconds(fastest));
  EXPECT_LT(fastest, STOP_CHECK_PERIOD) << "waited for a first period";
}

TEST(LwoSetup, BindsTheLocalSocketOnLoopbackAtAPortTheSystemChose) {
  Peer server;
  LwoSettings settings;
  settings.server = server.endpoint();
  auto obfuscator = create_from_settings(settings);
  ASSERT_TRUE(obfuscator.has_value()) << obfuscator.error().display();
  EXPECT_NE((*obfuscator)->local_udp_port(), 0);
  EXPECT_GE((*obfuscator)->server_fd_ipv4(), 0);
  EXPECT_EQ((*obfuscator)->server_fd_ipv6(), -1);

  // Without a mark no socket option is set: the server socket's mark reads 0.
  std::uint32_t mark = 1;
  socklen_t length = sizeof mark;
  ASSERT_EQ(::getsockopt((*obfuscator)->server_fd_ipv4(), SOL_SOCKET, SO_MARK, &mark, &length), 0);
  EXPECT_EQ(mark, 0u);
}

TEST(LwoSetup, PrefersTheIpv4ServerAddressWhenBothAreGiven) {
  Peer server;
  Config config;
  config.method = ObfuscationMethod::Lwo;
  config.server_ipv4 = asio::ip::make_address_v4("127.0.0.1");
  config.server_ipv6 = asio::ip::make_address_v6("::1");
  config.server_port = server.endpoint().port();
  config.server_public_key = SERVER_KEY;
  config.lwo_version = LwoVersion::V2;  // no client key needed
  auto obfuscator = create_obfuscator(config);
  ASSERT_TRUE(obfuscator.has_value()) << obfuscator.error().display();
  EXPECT_GE((*obfuscator)->server_fd_ipv4(), 0);
  EXPECT_EQ((*obfuscator)->server_fd_ipv6(), -1);
}

TEST(LwoSetup, AListenPortInUseGivesTheSystemErrorAndLeavesNoSocketOpen) {
  Peer taken;
  const int before = open_descriptor_count();
  LwoSettings settings;
  settings.server = udp::endpoint(asio::ip::make_address("127.0.0.1"), 51820);
  settings.listen_port = taken.endpoint().port();
  auto obfuscator = create_from_settings(settings);
  ASSERT_FALSE(obfuscator.has_value());
  EXPECT_EQ(obfuscator.error().display(), "Address already in use (os error 98)");
  EXPECT_EQ(open_descriptor_count(), before);
}

// Effective capability bits from /proc/self/status.
std::uint64_t effective_capabilities() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("CapEff:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
  }
  return 0;
}
constexpr std::uint64_t CAP_NET_ADMIN_BIT = std::uint64_t{1} << 12;
constexpr std::uint64_t CAP_NET_RAW_BIT = std::uint64_t{1} << 13;
bool may_set_marks() {
  return (effective_capabilities() & (CAP_NET_ADMIN_BIT | CAP_NET_RAW_BIT)) != 0;
}

// Creates an obfuscator with a firewall mark; prints the outcome and the open descriptor
// counts before and after.
std::string try_fwmark(std::uint32_t mark) {
  Peer server;
  LwoSettings settings;
  settings.server = server.endpoint();
  settings.fwmark = mark;
  const int before = open_descriptor_count();
  std::string outcome;
  {
    auto obfuscator = create_from_settings(settings);
    if (obfuscator) {
      std::uint32_t set = 0;
      socklen_t length = sizeof set;
      ::getsockopt((*obfuscator)->server_fd_ipv4(), SOL_SOCKET, SO_MARK, &set, &length);
      outcome = "mark " + std::to_string(set);
    } else {
      outcome = obfuscator.error().display();
      if (open_descriptor_count() != before) outcome += " (descriptors left open)";
    }
  }
  return outcome;
}

TEST(LwoSetup, AFirewallMarkThatMayNotBeSetGivesThePermissionError) {
  // The sockets are made on the calling thread, which gives up what allows marks meanwhile.
  test::WithoutMarkCapabilities without;
  EXPECT_EQ(try_fwmark(0x1234), "failed to set SO_MARK: EPERM: Operation not permitted");
}

TEST(LwoSetup, SetsTheFirewallMarkOnTheServerSocket) {
  if (!may_set_marks()) GTEST_SKIP() << "setting marks needs CAP_NET_ADMIN or CAP_NET_RAW";
  EXPECT_EQ(try_fwmark(0x1234), "mark 4660");
}

// The random source that tests switch between working and failing.
enum class RandomMode { Works, Fails, FailsAfterOneDraw };
std::atomic<RandomMode> random_mode{RandomMode::Works};
std::atomic<int> draws{0};
std::expected<void, std::error_code> test_random(std::span<std::uint8_t> out) {
  const int draw = draws++;
  const RandomMode mode = random_mode;
  if (mode == RandomMode::Fails || (mode == RandomMode::FailsAfterOneDraw && draw % 2 == 1)) {
    return std::unexpected(std::error_code(EAGAIN, std::system_category()));
  }
  return os::fill_random(out);
}

class LwoRandomFailure : public ::testing::Test {
 protected:
  void SetUp() override {
    capture_ = &test::capture_log();
    random_mode = RandomMode::Works;
    draws = 0;
  }
  void start(LwoVersion version) {
    LwoSettings settings;
    settings.server = server_.endpoint();
    settings.server_public_key = SERVER_KEY;
    settings.client_public_key = CLIENT_KEY;
    settings.version = version;
    settings.random = test_random;
    auto created = create_from_settings(settings);
    ASSERT_TRUE(created.has_value()) << created.error().display();
    obfuscator_ = std::move(*created);
    local_ = udp::endpoint(asio::ip::address_v4::loopback(), obfuscator_->local_udp_port());
    running_.emplace(*obfuscator_);
  }
  std::vector<std::string> errors() const {
    std::vector<std::string> lines;
    for (const auto& line : capture_->lines()) {
      if (line.level == log::Level::Error) lines.push_back(line.message);
    }
    return lines;
  }

  test::CapturingLogger* capture_ = nullptr;
  Peer server_;
  Peer client_;
  std::unique_ptr<Obfuscator> obfuscator_;
  udp::endpoint local_;
  std::optional<Running> running_;
};

TEST_F(LwoRandomFailure, V1DropsWhatNeedsARandomByteReportsOnceAndRecovers) {
  start(LwoVersion::V1);
  random_mode = RandomMode::Fails;
  for (int i = 0; i < 3; ++i) client_.send(message(1, 148), local_);
  const Bytes unknown = message(0, 40);  // sent unchanged: needs no random byte
  client_.send(unknown, local_);
  EXPECT_EQ(server_.receive_bytes(), unknown) << "the three handshakes are dropped";

  random_mode = RandomMode::Works;
  client_.send(message(4, 32), local_);
  const auto keepalive = server_.receive_bytes();
  ASSERT_TRUE(keepalive);
  EXPECT_EQ((*keepalive)[0], 0x14);
  EXPECT_GE((*keepalive)[1], 0x80);

  const std::vector<std::string> expected = {
      "lwo v1 out: random source failed, dropping datagrams until it recovers: Resource "
      "temporarily unavailable (os error 11)"};
  EXPECT_EQ(errors(), expected);
}

TEST_F(LwoRandomFailure, V2DropsHandshakesWithoutRandomPaddingAndReportsEachRunOfFailures) {
  start(LwoVersion::V2);
  const Bytes keepalive = message(4, 32);
  const struct {
    RandomMode mode;
    bool handshake_arrives;
  } steps[] = {
      {RandomMode::Fails, false},
      {RandomMode::Fails, false},
      {RandomMode::Works, true},
      {RandomMode::FailsAfterOneDraw, false},  // the padding length drawn, the padding not
      {RandomMode::Works, true},
  };
  for (const auto& step : steps) {
    random_mode = step.mode;
    draws = 0;
    client_.send(message(2, 92), local_);
    client_.send(keepalive, local_);  // transport data needs no random bytes
    const auto first = server_.receive_bytes();
    ASSERT_TRUE(first);
    if (step.handshake_arrives) {
      EXPECT_GT(first->size(), 92u);
      ASSERT_TRUE(server_.receive_bytes());
    } else {
      EXPECT_EQ(first->size(), 32u) << "the handshake is dropped";
    }
  }
  const std::string line =
      "lwo v2 out: random source failed, dropping datagrams until it recovers: Resource "
      "temporarily unavailable (os error 11)";
  EXPECT_EQ(errors(), (std::vector<std::string>{line, line}));
}

// A loop of the relay, as a test starts it on its own.
struct LoopUnderTest {
  const char* name;
  asio::awaitable<void> (*run)(LoopInputs, LwoVersion);
  LwoVersion version;
  bool inbound;
};

constexpr LoopUnderTest EVERY_LOOP[] = {
    {"v1 inbound", run_inbound, LwoVersion::V1, true},
    {"v2 inbound", run_inbound, LwoVersion::V2, true},
    {"v1 outbound", run_outbound, LwoVersion::V1, false},
    {"v2 outbound", run_outbound, LwoVersion::V2, false},
};

std::unique_ptr<net::ReceiveBatch> new_batch() {
  return std::make_unique<net::ReceiveBatch>(
      net::ReceiveBatch::create(DATAGRAM_BUFFER_SIZE).value());
}

// Runs `loop` on `io` for `before_cancel`, or when `done` is given until it holds (at most
// `before_cancel`), then cancels it. True if it had ended by then.
bool run_loop(asio::io_context& io, const LoopUnderTest& loop, LoopInputs in,
              std::chrono::milliseconds before_cancel,
              const std::function<bool()>& done = nullptr) {
  asio::cancellation_signal cancel;
  bool ended = false;
  io.restart();
  asio::co_spawn(
      io, loop.run(std::move(in), loop.version),
      asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) { ended = true; }));
  if (done) {
    const auto deadline = Clock::now() + before_cancel;
    while (!ended && !done() && Clock::now() < deadline) io.run_for(1ms);
  } else {
    io.run_for(before_cancel);
  }
  const bool ended_by_itself = ended;
  if (!ended) cancel.emit(asio::cancellation_type::terminal);
  io.restart();
  io.run_for(2s);
  EXPECT_TRUE(ended) << "the loop ends when cancelled";
  return ended_by_itself;
}

// One loop on a runtime of its own, with one open socket and one that was never opened.
class LwoLoopEnd : public ::testing::Test {
 protected:
  void SetUp() override { capture_ = &test::capture_log(); }
  // The loop's receiving socket is the closed one when `receive_fails`, else the open one.
  LoopInputs inputs(bool inbound, bool receive_fails) {
    auto open =
        std::make_shared<udp::socket>(io_, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    auto closed = std::make_shared<udp::socket>(io_);
    const bool server_socket_open = inbound != receive_fails;
    return LoopInputs{open->local_endpoint(),
                      server_socket_open ? closed : open,
                      server_socket_open ? open : closed,
                      std::make_shared<ClientAddressSlot>(),
                      new_batch(),
                      SERVER_KEY,
                      os::fill_random};
  }

  asio::io_context io_;
  test::CapturingLogger* capture_ = nullptr;
};

TEST_F(LwoLoopEnd, AFailedReceiveEndsTheLoopWithOneLineNamingVersionDirectionAndCause) {
  const std::string cause = "Bad file descriptor (os error 9)";
  const std::string lines[] = {
      "lwo v1 in: recv_from failed, exiting inbound loop",  // the line this loop always had
      "lwo v2 in: recv_from failed, exiting inbound loop: " + cause,
      "lwo v1 out: recv_from failed, exiting outbound loop: " + cause,
      "lwo v2 out: recv_from failed, exiting outbound loop: " + cause,
  };
  for (std::size_t i = 0; i < std::size(EVERY_LOOP); ++i) {
    const auto& loop = EVERY_LOOP[i];
    capture_->clear();
    EXPECT_TRUE(run_loop(io_, loop, inputs(loop.inbound, true), 2s)) << loop.name;
    EXPECT_EQ(capture_->messages(), std::vector<std::string>{lines[i]}) << loop.name;
    for (const auto& line : capture_->lines()) EXPECT_EQ(line.level, log::Level::Error);
  }
}

TEST_F(LwoLoopEnd, ACancelledLoopEndsWithoutALogLine) {
  for (const auto& loop : EVERY_LOOP) {
    EXPECT_FALSE(run_loop(io_, loop, inputs(loop.inbound, false), 50ms))
        << loop.name << " waits until it is cancelled";
  }
  EXPECT_TRUE(capture_->messages().empty());
}

// One loop on a runtime of its own, over two loopback sockets, started after the test has
// queued its datagrams: the loop's first receive takes them all as one batch.
class LwoLoopBatch : public ::testing::Test {
 protected:
  void SetUp() override { capture_ = &test::capture_log(); }

  LoopInputs inputs(const WireGuardKey& key, RandomFill random = os::fill_random) {
    return LoopInputs{server_.endpoint(), local_socket_, server_socket_, slot_,
                      new_batch(),        key,           random};
  }
  // The same, for a loop whose receiving socket coalesces and whose sending socket segments.
  LoopInputs offloading_inputs(udp::socket& receiving, const WireGuardKey& key,
                               RandomFill random = os::fill_random) {
    if (!test::coalesce(receiving.native_handle())) return inputs(key, random);
    coalescing_ = true;
    LoopInputs in = inputs(key, random);
    in.batch->set_coalescing(true);
    in.segmentation = true;
    return in;
  }
  udp::endpoint local() const { return local_socket_->local_endpoint(); }
  udp::endpoint relay() const { return server_socket_->local_endpoint(); }

  // Runs the loop for `time`, then cancels it and waits for its end.
  void run(asio::awaitable<void> (*loop)(LoopInputs, LwoVersion), LwoVersion version, LoopInputs in,
           std::chrono::milliseconds time = 300ms) {
    EXPECT_FALSE(run_loop(io_, {"", loop, version, false}, std::move(in), time))
        << "the loop ended by itself";
  }

  // Everything `peer` receives until it stays quiet.
  static std::vector<Bytes> all_received(Peer& peer) {
    std::vector<Bytes> received;
    while (auto bytes = peer.receive_bytes(QUIET)) received.push_back(std::move(*bytes));
    return received;
  }

  asio::io_context io_;
  SharedSocket local_socket_ =
      std::make_shared<udp::socket>(io_, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  SharedSocket server_socket_ =
      std::make_shared<udp::socket>(io_, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::shared_ptr<ClientAddressSlot> slot_ = std::make_shared<ClientAddressSlot>();
  Peer server_;
  Peer client_;
  Peer second_client_;
  test::CapturingLogger* capture_ = nullptr;
  bool coalescing_ = false;
};

// v2 as the server sends it, padded by `padding` bytes when it is a handshake.
Bytes v2_from_server(Bytes plain, std::uint8_t padding_draw = 0) {
  const std::size_t n = plain.size();
  plain.resize(n + v2::MAX_PADDING);
  v2::HandshakeRandom random;
  random.length_draw = padding_draw;
  random.bytes.fill(0x99);
  plain.resize(v2::obfuscate(plain, n, SERVER_KEY, random));
  return plain;
}

TEST_F(LwoLoopBatch, AnInboundBatchMixingDroppedAndRelayedDatagramsKeepsTheOrderOfTheRelayed) {
  slot_->store(client_.endpoint());
  Peer stranger;
  Bytes altered = v2_from_server(message(4, 200, 0x02));
  altered[2] ^= 0x01;  // a reserved byte that no longer decodes to 0: rejected
  const struct {
    Peer* from;
    Bytes bytes;
  } queued[] = {
      {&server_, v2_from_server(message(4, 100, 0x01))},
      {&stranger, message(0, 50, 0x0F)},  // not the server: dropped
      {&server_, altered},
      {&server_, message(3, 64)},  // untagged: passes unchanged
      {&stranger, v2_from_server(message(4, 100, 0x0E))},
      {&server_, v2_from_server(message(4, 300, 0x03))},
      {&server_, v2_from_server(message(1, 148, 0x04), 9)},  // padded to 158, cut back to 148
  };
  for (const auto& q : queued) q.from->send(q.bytes, relay());

  auto in = inputs(SERVER_KEY);
  const auto counters = in.counters;
  run(run_inbound, LwoVersion::V2, std::move(in));
  const std::vector<Bytes> expected = {message(4, 100, 0x01), message(3, 64), message(4, 300, 0x03),
                                       message(1, 148, 0x04)};
  EXPECT_EQ(all_received(client_), expected);
  // The bytes are those of the plain datagrams: the handshake's padding is not counted.
  EXPECT_EQ(counters->snapshot(), counted({.to_client = 4, .to_client_bytes = 100 + 64 + 300 + 148},
                                          {{Drop::SourceCheck, 2}, {Drop::V2Reject, 1}}));
}

TEST_F(LwoLoopBatch, AnInboundBatchBeforeTheClientIsKnownIsDroppedWholeAndTheNextOneRelayed) {
  for (std::uint8_t i = 0; i < 3; ++i) server_.send(message(0, 20, i), relay());
  run(run_inbound, LwoVersion::V1, inputs(CLIENT_KEY));
  EXPECT_TRUE(all_received(client_).empty());

  slot_->store(client_.endpoint());
  server_.send(message(0, 20, 0x33), relay());
  run(run_inbound, LwoVersion::V1, inputs(CLIENT_KEY));
  EXPECT_EQ(all_received(client_), std::vector<Bytes>{message(0, 20, 0x33)});
}

TEST_F(LwoLoopBatch, AnOutboundBatchFromTwoSendersKeepsItsOrderAndLeavesTheLatestInTheSlot) {
  const struct {
    Peer* from;
    Bytes bytes;
  } queued[] = {
      {&client_, message(0, 10, 0x01)},
      {&second_client_, message(0, 11, 0x02)},
      {&client_, message(4, 40, 0x03)},
      {&second_client_, message(0, 12, 0x04)},
  };
  for (const auto& q : queued) q.from->send(q.bytes, local());

  run(run_outbound, LwoVersion::V1, inputs(SERVER_KEY));
  const auto received = all_received(server_);
  ASSERT_EQ(received.size(), 4u);
  EXPECT_EQ(received[0], queued[0].bytes);
  EXPECT_EQ(received[1], queued[1].bytes);
  // The transport message is disguised on its own: byte 0 = 4 ^ 0x10, bytes 32 on unchanged.
  EXPECT_EQ(received[2][0], 0x14);
  EXPECT_EQ(Bytes(received[2].begin() + 32, received[2].end()), Bytes(8, 0x03));
  EXPECT_EQ(received[3], queued[3].bytes);
  EXPECT_EQ(slot_->load(), second_client_.endpoint());
}

// The random source of a test: every byte 0, so that every handshake gets 1 byte of padding.
std::expected<void, std::error_code> zero_random(std::span<std::uint8_t> out) {
  std::fill(out.begin(), out.end(), std::uint8_t{0});
  return {};
}

TEST_F(LwoLoopBatch, AnOutboundDatagramThatCannotBeSentIsLostAndTheRestOfItsBatchStillGoes) {
  // A handshake initiation of 65,507 bytes, the largest IPv4 payload, padded by 1 byte: the
  // system refuses to send it.
  const Bytes first = message(4, 32, 0x01);
  const Bytes refused = message(1, 65507);
  const Bytes last = message(4, 33, 0x02);
  for (const Bytes* bytes : {&first, &refused, &last}) client_.send(*bytes, local());
  auto in = inputs(SERVER_KEY, zero_random);
  const auto counters = in.counters;
  run(run_outbound, LwoVersion::V2, std::move(in));
  EXPECT_EQ(counters->snapshot(),
            counted({.to_server = 2, .to_server_bytes = 32 + 33}, {{Drop::SendFailure, 1}}));
  const auto received = all_received(server_);
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].size(), 32u);
  EXPECT_EQ(received[1].size(), 33u);
  EXPECT_EQ(Bytes(received[1].begin() + 16, received[1].end()), Bytes(17, 0x02));
  EXPECT_EQ(capture_->messages(), std::vector<std::string>{"lwo v2 out: send_to failed, dropping "
                                                           "datagrams: Message too long (os error "
                                                           "90)"});
}

// A random source that never gives a byte.
std::expected<void, std::error_code> failing_random(std::span<std::uint8_t>) {
  return std::unexpected(std::error_code(EAGAIN, std::system_category()));
}

// Each cause of a drop, provoked once by the one datagram of a batch: that datagram is counted
// under its cause, and nothing else is counted.
TEST_F(LwoLoopBatch, EachDroppedDatagramIsCountedUnderItsCauseAndNothingElse) {
  Peer stranger;
  Bytes altered = v2_from_server(message(4, 100, 0x02));
  altered[2] ^= 0x01;
  const struct {
    const char* name;
    bool client_known;
    Peer* from;
    Bytes bytes;
    asio::awaitable<void> (*loop)(LoopInputs, LwoVersion);
    LwoVersion version;
    RandomFill random;
    Drop cause;
  } rows[] = {
      {"no client yet", false, &server_, message(4, 40), run_inbound, LwoVersion::V1,
       os::fill_random, Drop::NoClientYet},
      {"source check", true, &stranger, message(4, 40), run_inbound, LwoVersion::V1,
       os::fill_random, Drop::SourceCheck},
      {"v2 reject", true, &server_, altered, run_inbound, LwoVersion::V2, os::fill_random,
       Drop::V2Reject},
      {"random source", true, &client_, message(1, 148), run_outbound, LwoVersion::V1,
       failing_random, Drop::RandomSource},
      // The largest IPv4 payload, padded by a byte: the system refuses to send it.
      {"send failure", true, &client_, message(1, 65507), run_outbound, LwoVersion::V2, zero_random,
       Drop::SendFailure},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.client_known) slot_->store(client_.endpoint());
    const bool inbound = row.loop == run_inbound;
    row.from->send(row.bytes, inbound ? relay() : local());
    auto in =
        inputs(row.version == LwoVersion::V1 && inbound ? CLIENT_KEY : SERVER_KEY, row.random);
    const auto counters = in.counters;
    run(row.loop, row.version, std::move(in));
    EXPECT_TRUE(all_received(inbound ? client_ : server_).empty());
    EXPECT_EQ(counters->snapshot(), counted({}, {{row.cause, 1}}));
  }
}

// Stands in for net::receive_batch and fails the calls numbered from `first` (1 is the first
// call) to `first + count - 1` with `error`, as Beast's fail_count fails the Nth operation.
struct ReceiveFaults {
  int first = 0;
  int count = 0;
  std::error_code error;
  int calls = 0;
};
ReceiveFaults receive_faults;

asio::awaitable<std::expected<std::size_t, std::error_code>> faulty_receive(
    udp::socket& socket, net::ReceiveBatch& batch, net::Pace pace) {
  const int call = ++receive_faults.calls;
  if (call >= receive_faults.first && call < receive_faults.first + receive_faults.count) {
    co_return std::unexpected(receive_faults.error);
  }
  co_return co_await net::receive_batch(socket, batch, pace);
}

TEST_F(LwoLoopBatch, ReceiveErrorsThatMeanTryAgainPauseTheLoopWithOneLineOthersEndIt) {
  const struct {
    int error;
    bool transient;
  } cases[] = {{ENOMEM, true}, {ENOBUFS, true}, {EINTR, true}, {EAGAIN, true}, {EIO, false}};
  for (const auto& c : cases) {
    for (const auto& loop : EVERY_LOOP) {
      const std::string name = std::string(loop.name) + ", " + os::error_name(c.error);
      SCOPED_TRACE(name);
      capture_->clear();
      // Five failures in a row, paused 4 + 8 + 16 + 32 + 64 ms, then the queued datagram.
      receive_faults = {1, 5, std::error_code(c.error, std::system_category())};
      slot_->store(client_.endpoint());
      const Bytes datagram = message(0, 20, 0x5A);  // unrecognised: travels unchanged both ways
      if (loop.inbound) {
        server_.send(datagram, relay());
      } else {
        client_.send(datagram, local());
      }
      LoopInputs in = inputs(SERVER_KEY);
      in.receive = faulty_receive;
      Peer& receiver = loop.inbound ? client_ : server_;
      // Until the datagram comes through the loop, or the loop ends.
      const bool ended =
          run_loop(io_, loop, std::move(in), WAIT, [&] { return receiver.readable(); });

      const std::string label = fmt::format(
          "lwo {} {}", loop.version == LwoVersion::V1 ? "v1" : "v2", loop.inbound ? "in" : "out");
      const std::string cause = os::error_text(c.error);
      if (c.transient) {
        EXPECT_FALSE(ended) << "the loop goes on";
        EXPECT_EQ(receiver.receive_bytes(), datagram);
        EXPECT_EQ(capture_->messages(),
                  std::vector<std::string>{label + ": recv_from failed, retrying: " + cause});
        continue;
      }
      EXPECT_TRUE(ended);
      // The loop ended at its first receive: the datagram is still queued where it came in, so
      // nothing can have been relayed, and there is no need to wait for nothing to come.
      udp::socket& queue = loop.inbound ? *server_socket_ : *local_socket_;
      pollfd queued{queue.native_handle(), POLLIN, 0};
      EXPECT_EQ(::poll(&queued, 1, static_cast<int>(WAIT.count())), 1) << "the datagram was taken";
      EXPECT_FALSE(receiver.readable());
      const std::string end = loop.inbound && loop.version == LwoVersion::V1
                                  ? "lwo v1 in: recv_from failed, exiting inbound loop"
                                  : label + ": recv_from failed, exiting " +
                                        (loop.inbound ? "inbound" : "outbound") + " loop: " + cause;
      EXPECT_EQ(capture_->messages(), std::vector<std::string>{end});
      // The datagram that the ended loop left queued is not for the next case.
      while (const std::size_t left = queue.available()) {
        Bytes sink(left);
        queue.receive(asio::buffer(sink));
      }
    }
  }
}

// Failed sends reported over a clock that the test sets.
TEST(LwoSendFailureReport, SaysTheFirstFailureAtOnceThenAtMostOneLinePerIntervalWithTheCount) {
  auto& capture = test::capture_log();
  SendFailureReport report("obfuscators::lwo::v2", "lwo v2 out");
  const auto start = SendFailureReport::Clock::time_point{} + std::chrono::hours(1);
  const auto at = [&](double seconds) {
    return start + std::chrono::duration_cast<SendFailureReport::Clock::duration>(
                       std::chrono::duration<double>(seconds));
  };
  const std::error_code unreachable(ENETUNREACH, std::system_category());
  const std::string cause = "Network is unreachable (os error 101)";
  const struct {
    double time;
    std::size_t failed;  // 0: a successful send
    std::vector<std::string> lines;
  } steps[] = {
      {0, 3, {"lwo v2 out: send_to failed, dropping datagrams: " + cause}},
      {1, 5, {}},
      {9.9, 1, {}},
      {10, 2, {"lwo v2 out: send_to failed again, 8 more datagrams dropped: " + cause}},
      {11, 0, {}},  // the run ends
      {12, 4, {}},  // a new run, but the last line is less than 10 s old
      {20.5, 1, {"lwo v2 out: send_to failed again, 5 more datagrams dropped: " + cause}},
      {21, 0, {}},
      {45, 2, {"lwo v2 out: send_to failed, dropping datagrams: " + cause}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.time);
    capture.clear();
    if (step.failed == 0) {
      report.succeeded();
    } else {
      report.failed(step.failed, unreachable, at(step.time));
    }
    EXPECT_EQ(capture.messages(), step.lines);
  }
}

// The refusal of a server address that is the local socket's own, held against what the system
// does: an address is refused exactly when a datagram sent to it from a socket like the server
// socket (the wildcard address of its family) arrives at a socket bound on 127.0.0.1.
TEST(LwoSetup, RefusesExactlyTheServerAddressesThatLeadBackToTheLocalSocket) {
  const struct {
    const char* address;
    int port_offset;
    bool refused;
  } cases[] = {
      {"127.0.0.1", 0, true},  {"::ffff:127.0.0.1", 0, true},
      {"0.0.0.0", 0, true},    {"::ffff:0.0.0.0", 0, true},
      {"::", 0, false},        {"::1", 0, false},
      {"127.0.0.2", 0, false}, {"127.0.0.1", 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.address) + (c.port_offset ? ", another port" : ""));
    const auto address = asio::ip::make_address(c.address);
    asio::io_context io;
    std::uint16_t port = 0;
    bool arrived = false;
    {
      udp::socket local(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
      port = local.local_endpoint().port();
      const udp::endpoint server(address, static_cast<std::uint16_t>(port + c.port_offset));
      udp::socket sender(io, udp::endpoint(server.protocol(), 0));
      std::error_code ignored;
      sender.send_to(asio::buffer("x", 1), server, 0, ignored);
      pollfd p{local.native_handle(), POLLIN, 0};
      arrived = ::poll(&p, 1, 200) > 0;
    }
    EXPECT_EQ(arrived, c.refused) << "the case does not say what the system does";

    LwoSettings settings;
    settings.server = udp::endpoint(address, static_cast<std::uint16_t>(port + c.port_offset));
    settings.listen_port = port;
    const int before = open_descriptor_count();
    const auto created = create_from_settings(settings);
    ASSERT_EQ(created.has_value(), !c.refused) << (created ? "created" : created.error().display());
    if (!created) {
      EXPECT_EQ(created.error().kind(), ObfuscatorError::Kind::InvalidInput);
      EXPECT_EQ(created.error().display(),
                fmt::format("the server address {} is this proxy's own listening address: every "
                            "datagram would loop back into it forever",
                            net::format_endpoint(settings.server)));
      EXPECT_EQ(open_descriptor_count(), before);
    }
  }
}

// Runs of equal-size datagrams sent as one segmented message each, from `from` to `to`.
void send_runs(Peer& from, const udp::endpoint& to, const std::vector<std::vector<Bytes>>& runs) {
  for (const auto& run : runs) {
    const std::string error = test::send_run(from.native_handle(), to, run);
    ASSERT_TRUE(error.empty()) << error;
  }
}

TEST_F(LwoLoopBatch, AnOutboundV2HandshakeInsideACoalescedRunIsPaddedLikeAnyOther) {
  // Handshakes of one size sent as one run reach the loop as one coalesced message: each but
  // the last has the next one right behind it, no room for its padding. Six responses need
  // more spare slots than the batch has.
  auto in = offloading_inputs(*local_socket_, SERVER_KEY, zero_random);
  if (!coalescing_) GTEST_SKIP() << "this system does not coalesce UDP receives";
  std::vector<Bytes> initiations, transport, responses;
  for (std::uint8_t i = 0; i < 3; ++i) initiations.push_back(message(1, 148, 0x10 + i));
  for (std::uint8_t i = 0; i < 10; ++i) transport.push_back(message(4, 1420, 0x20 + i));
  for (std::uint8_t i = 0; i < 6; ++i) responses.push_back(message(2, 92, 0x30 + i));
  send_runs(client_, local(), {initiations, transport, responses, {message(4, 32, 0x40)}});

  const auto counters = in.counters;
  run(run_outbound, LwoVersion::V2, std::move(in));
  const auto received = all_received(server_);
  std::vector<Bytes> sent;
  for (const auto* run : {&initiations, &transport, &responses}) {
    sent.insert(sent.end(), run->begin(), run->end());
  }
  sent.push_back(message(4, 32, 0x40));
  // Each coalesced message counts as the datagrams it carries; the bytes are the plain ones.
  EXPECT_EQ(counters->snapshot(),
            counted({.to_server = 20, .to_server_bytes = 3 * 148 + 10 * 1420 + 6 * 92 + 32}));
  ASSERT_EQ(received.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    // Every handshake carries its byte of padding (the random source gives 0: 1 byte).
    const bool handshake = sent[i][0] != 4;
    EXPECT_EQ(received[i].size(), sent[i].size() + (handshake ? 1 : 0));
    Bytes restored = received[i];
    const auto length = v2::deobfuscate(restored, SERVER_KEY);
    ASSERT_TRUE(length.has_value());
    restored.resize(*length);
    EXPECT_EQ(restored, sent[i]);
  }
  EXPECT_EQ(slot_->load(), client_.endpoint());
}

TEST_F(LwoLoopBatch, AnInboundCoalescedRunIsCheckedDatagramByDatagram) {
  auto in = offloading_inputs(*server_socket_, SERVER_KEY);
  if (!coalescing_) GTEST_SKIP() << "this system does not coalesce UDP receives";
  slot_->store(client_.endpoint());
  std::vector<Bytes> coalesced;
  for (std::uint8_t i = 0; i < 8; ++i) coalesced.push_back(v2_from_server(message(4, 200, i)));
  coalesced[3][2] ^= 0x01;               // a reserved byte that no longer decodes to 0: rejected
  coalesced[6] = message(4, 200, 0x66);  // untagged: passes unchanged
  Peer stranger;
  send_runs(server_, relay(), {coalesced});
  send_runs(stranger, relay(),
            {{v2_from_server(message(4, 200, 0x77)), v2_from_server(message(4, 200, 0x78))}});
  send_runs(server_, relay(),
            {{v2_from_server(message(4, 100, 0x09)), v2_from_server(message(4, 100, 0x0A))}});

  const auto counters = in.counters;
  run(run_inbound, LwoVersion::V2, std::move(in));
  std::vector<Bytes> expected;
  for (std::uint8_t i = 0; i < 8; ++i) {
    if (i == 3) continue;
    expected.push_back(message(4, 200, i == 6 ? 0x66 : i));
  }
  expected.push_back(message(4, 100, 0x09));
  expected.push_back(message(4, 100, 0x0A));
  EXPECT_EQ(all_received(client_), expected);
  EXPECT_EQ(counters->snapshot(), counted({.to_client = 9, .to_client_bytes = 7 * 200 + 2 * 100},
                                          {{Drop::V2Reject, 1}, {Drop::SourceCheck, 2}}));
}

}  // namespace
}  // namespace quillon::lwo
