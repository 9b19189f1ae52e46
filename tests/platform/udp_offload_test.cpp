// SPDX-License-Identifier: MIT
#include "platform/udp_offload.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/receive_batch.hpp"
#include "platform/send_batch.hpp"
#include "support/log_capture.hpp"

namespace quillon::net {
namespace {

using asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------------------------
// Cutting a batch into runs

std::vector<std::size_t> repeat(std::size_t size, std::size_t count) {
  return std::vector<std::size_t>(count, size);
}

std::vector<std::size_t> join(std::initializer_list<std::vector<std::size_t>> parts) {
  std::vector<std::size_t> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// The run lengths that run_length cuts `sizes` into, front to back.
std::vector<std::size_t> runs_of(const std::vector<std::size_t>& sizes, const RunLimits& limits) {
  std::vector<iovec> datagrams;
  for (const std::size_t size : sizes) datagrams.push_back({nullptr, size});
  std::vector<std::size_t> runs;
  std::span<const iovec> rest(datagrams);
  while (!rest.empty()) {
    const std::size_t n = run_length(rest, limits);
    if (n == 0) break;
    runs.push_back(n);
    rest = rest.subspan(n);
  }
  return runs;
}

TEST(RunLength, CutsABatchWhereTheSizeTheCountOrTheBytesOfItsFamilyEndARun) {
  const RunLimits ipv4;
  const RunLimits ipv6{MAX_SEGMENTS, MAX_IPV6_PAYLOAD};
  const struct {
    const char* name;
    std::vector<std::size_t> sizes;
    RunLimits limits;
    std::vector<std::size_t> runs;
  } cases[] = {
      {"one datagram", {1420}, ipv4, {1}},
      {"64 equal: one run", repeat(100, 64), ipv4, {64}},
      {"65 equal: the 65th starts the next run", repeat(100, 65), ipv4, {64, 1}},
      {"a a a b, b shorter: b ends the run", {1420, 1420, 1420, 1000}, ipv4, {4}},
      {"a a a b, b longer: b starts a run", {1000, 1000, 1000, 1420}, ipv4, {3, 1}},
      {"nothing follows a shorter last segment", {1420, 1420, 600, 1420, 1420}, ipv4, {3, 2}},
      {"a keepalive at the head goes alone, the bulk behind it is one run",
       join({{32}, repeat(1420, 10)}),
       ipv4,
       {1, 10}},
      {"a keepalive behind the bulk ends its run", join({repeat(1420, 10), {32}}), ipv4, {11}},
      {"1,420-byte datagrams: 46 make 65,320 bytes, a 47th would pass 65,507",
       repeat(1420, 65),
       ipv4,
       {46, 19}},
      {"exactly 65,507 bytes in 13 segments", repeat(5039, 14), ipv4, {13, 1}},
      {"44 of 1,489 bytes are 65,516: over the IPv4 payload", repeat(1489, 44), ipv4, {43, 1}},
      {"... and within the IPv6 payload of 65,527", repeat(1489, 44), ipv6, {44}},
      {"the IPv6 bound is exact", repeat(65527 / 7, 8), ipv6, {7, 1}},
      {"segments of one byte, 64 at most", repeat(1, 130), ipv6, {64, 64, 2}},
      {"an empty datagram is never a segment", {0, 0, 100, 100, 0, 100}, ipv4, {1, 1, 2, 1, 1}},
      {"a datagram of the whole payload goes alone", {65507, 65507}, ipv4, {1, 1}},
      {"segments larger than the path takes go alone",
       join({repeat(1500, 3), repeat(1472, 3)}),
       {MAX_SEGMENTS, MAX_IPV4_PAYLOAD, 1472},
       {1, 1, 1, 3}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(runs_of(c.sizes, c.limits), c.runs) << c.name;
  }
}

// ---------------------------------------------------------------------------------------------
// What decides whether a socket may

TEST(OffloadSwitch, OnlyZeroTurnsAFeatureOff) {
  EXPECT_TRUE(switch_on(nullptr));
  EXPECT_TRUE(switch_on(""));
  EXPECT_TRUE(switch_on("1"));
  EXPECT_TRUE(switch_on("no"));
  EXPECT_TRUE(switch_on("00"));
  EXPECT_FALSE(switch_on("0"));
}

TEST(KernelRelease, ComparesMajorThenMinorAndTakesAnUnreadableReleaseForOlder) {
  const struct {
    const char* release;
    bool at_least_5_12;
  } cases[] = {
      {"6.18.44-fc-v2836", true},
      {"6.1.0-18-amd64", true},
      {"5.12.0", true},
      {"5.12-rc1", true},
      {"10.0", true},
      {"5.11.22-generic", false},
      {"5.4", false},
      {"4.19.0-26-amd64", false},
      {"5", false},
      {"", false},
      {"linux", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(release_at_least(c.release, 5, 12), c.at_least_5_12) << c.release;
  }
}

int socket_option(int fd, int option) {
  int value = -1;
  socklen_t length = sizeof value;
  if (::getsockopt(fd, SOL_UDP, option, &value, &length) != 0) return -1;
  return value;
}

TEST(EnableOffload, TurnsOnWhatIsAskedForAndNothingElse) {
  asio::io_context io;
  udp::socket plain(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  EXPECT_EQ(enable_offload(plain.native_handle(), {}), Offload{});
  EXPECT_EQ(socket_option(plain.native_handle(), UDP_GRO), 0);

  udp::socket offloading(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  const Offload enabled = enable_offload(offloading.native_handle(), {true, true});
  if (!enabled.segmentation || !enabled.coalescing) {
    GTEST_SKIP() << "this system offers segmentation " << enabled.segmentation << ", coalescing "
                 << enabled.coalescing;
  }
  EXPECT_EQ(socket_option(offloading.native_handle(), UDP_GRO), 1);
  // No default segment size: a datagram sent without the control message stays one datagram.
  EXPECT_EQ(socket_option(offloading.native_handle(), UDP_SEGMENT), 0);
}

int receive_buffer(int fd) {
  int bytes = 0;
  socklen_t length = sizeof bytes;
  ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, &length);
  return bytes;
}

TEST(EnlargeReceiveBuffer, AsksForTheBulkBufferWithinTheSystemsMaximumAndNeverLowersIt) {
  int max = 0;
  std::FILE* file = std::fopen("/proc/sys/net/core/rmem_max", "r");
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(std::fscanf(file, "%d", &max), 1);
  std::fclose(file);

  asio::io_context io;
  udp::socket fresh(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  const int before = receive_buffer(fresh.native_handle());
  enlarge_receive_buffer(fresh.native_handle());
  // The system keeps twice what it takes.
  EXPECT_EQ(receive_buffer(fresh.native_handle()),
            std::max(before, 2 * std::min(BULK_RECEIVE_BUFFER, max)));

  udp::socket large(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  const int forced = 4 * BULK_RECEIVE_BUFFER;
  if (::setsockopt(large.native_handle(), SOL_SOCKET, SO_RCVBUFFORCE, &forced, sizeof forced) !=
      0) {
    GTEST_SKIP() << "SO_RCVBUFFORCE needs CAP_NET_ADMIN";
  }
  enlarge_receive_buffer(large.native_handle());
  EXPECT_EQ(receive_buffer(large.native_handle()), 2 * forced);
}

// ---------------------------------------------------------------------------------------------
// Every datagram arrives, in order, byte for byte, whatever each end offloads

// Datagram i of a workload: its bytes tell its number, so that order and content both show.
Bytes stamped(std::size_t size, std::size_t i) {
  Bytes bytes(size);
  for (std::size_t k = 0; k < size; ++k) bytes[k] = static_cast<std::uint8_t>(i * 131 + k * 7);
  return bytes;
}

struct Workload {
  const char* name;
  std::vector<std::size_t> sizes;
};

// Runs of random length and size, empty datagrams among them.
std::vector<std::size_t> mixed_sizes() {
  const std::size_t sizes[] = {0, 1, 32, 92, 148, 576, 1420, 1452, 8192};
  std::vector<std::size_t> all;
  std::uint32_t state = 12345;
  while (all.size() < 600) {
    state = state * 1103515245 + 12345;
    const std::size_t size = sizes[(state >> 8) % std::size(sizes)];
    const std::size_t run = 1 + (state >> 16) % 70;
    for (std::size_t i = 0; i < run; ++i) all.push_back(size);
  }
  return all;
}

const Workload WORKLOADS[] = {
    {"1 byte", repeat(1, 300)},
    {"32 bytes", repeat(32, 300)},
    {"1,420 bytes", repeat(1420, 300)},
    {"8,192 bytes", repeat(8192, 100)},
    {"mixed sizes", mixed_sizes()},
    // Padded v2 handshake initiations (149 to 404 bytes) and responses (93 to 348).
    {"v2 handshakes in a bulk run", join({repeat(1420, 30),
                                          {149},
                                          repeat(1420, 30),
                                          {347},
                                          repeat(1420, 10),
                                          {203, 403, 93},
                                          repeat(1420, 20),
                                          {32},
                                          repeat(1420, 20),
                                          {1420, 1420, 333}})},
};

// Whether `sizes` hold two consecutive datagrams of one size, at most `max_segment` bytes.
bool has_run(const std::vector<std::size_t>& sizes, std::size_t max_segment) {
  for (std::size_t i = 1; i < sizes.size(); ++i) {
    if (sizes[i] == sizes[i - 1] && sizes[i] > 0 && sizes[i] <= max_segment) return true;
  }
  return false;
}

// Counts the messages that left with a UDP_SEGMENT control message.
std::atomic<std::size_t> segmented_messages{0};
int counting_sendmmsg(int fd, mmsghdr* messages, unsigned int count, int flags) {
  const int sent = ::sendmmsg(fd, messages, count, flags);
  for (int i = 0; i < sent; ++i) {
    if (messages[i].msg_hdr.msg_controllen > 0) ++segmented_messages;
  }
  return sent;
}

// What a receiver took: the datagrams and whether any came coalesced.
struct Received {
  std::vector<Bytes> datagrams;
  bool coalesced = false;
};

// Receives until `count` datagrams have come, or nothing has come for `quiet`.
void receive_into(udp::socket& socket, ReceiveBatch& batch, std::size_t count, Received& into,
                  std::chrono::milliseconds quiet = 1s) {
  while (into.datagrams.size() < count) {
    pollfd p{socket.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) return;
    const auto received = batch.receive(socket.native_handle());
    if (!received) continue;
    for (std::size_t i = 0; i < *received; ++i) {
      const auto datagram = batch.datagram(i);
      into.datagrams.emplace_back(datagram.begin(), datagram.end());
      // A datagram with no room behind it is followed by another of its message.
      if (batch.with_room(i).size() == datagram.size()) into.coalesced = true;
    }
  }
}

asio::awaitable<void> send_into(udp::socket& socket, SendBatch& batch, SentBatch& result) {
  result = co_await send_batch(socket, batch, SendFailure::DropDatagram);
}

// Gives `receiver` a receive queue that holds a whole batch of the largest datagrams, where the
// process may; returns the bytes one batch may carry without overflowing what it got.
std::size_t enlarge_receive_queue(udp::socket& receiver) {
  const int room = 16 << 20;
  if (::setsockopt(receiver.native_handle(), SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) == 0) {
    return SIZE_MAX;
  }
  return 64 << 10;
}

// Sends `sizes` from `sender` to `to` in batches of up to 128 datagrams and `max_bytes` bytes,
// each received by `receiver` before the next goes, so that no receive queue overflows.
Received carry(asio::io_context& io, udp::socket& sender, SendBatch& batch, udp::socket& receiver,
               ReceiveBatch& received_batch, const udp::endpoint& to,
               const std::vector<std::size_t>& sizes, std::size_t max_bytes) {
  std::vector<Bytes> datagrams;
  for (std::size_t i = 0; i < sizes.size(); ++i) datagrams.push_back(stamped(sizes[i], i));
  Received received;
  for (std::size_t first = 0, n = 0; first < datagrams.size(); first += n) {
    std::size_t bytes = 0;
    batch.clear(to);
    for (n = 0; first + n < datagrams.size() && n < 128; ++n) {
      const std::size_t size = datagrams[first + n].size();
      if (n > 0 && bytes + size > max_bytes) break;
      bytes += size;
      batch.add(datagrams[first + n]);
    }
    SentBatch sent;
    bool ended = false;
    io.restart();
    asio::co_spawn(io, send_into(sender, batch, sent), [&](std::exception_ptr) { ended = true; });
    io.run_for(5s);
    EXPECT_TRUE(ended) << "the send did not end";
    EXPECT_EQ(sent.dropped, 0u) << sent.drop_error.message();
    receive_into(receiver, received_batch, first + n, received);
  }
  return received;
}

// Two network namespaces joined by a veth pair, made and removed by the test: 10.79.0.1 on the
// sending side, 10.79.0.2 on the receiving side.
class VethPair {
 public:
  // Nothing when this machine cannot make them; `skip_reason` then says why.
  // `narrow`: the sending device gets an MTU of 1,280 and no checksum offload, so that the
  // system refuses to segment runs of 1,420-byte datagrams (EMSGSIZE for the MTU; before Linux
  // 6.11 EIO for the checksum).
  static std::optional<VethPair> make(std::string& skip_reason, bool narrow = false) {
    if (::geteuid() != 0) {
      skip_reason = "needs root for network namespaces";
      return std::nullopt;
    }
    if (std::system("ip -V >/dev/null 2>&1") != 0) {
      skip_reason = "ip (iproute2) is not installed";
      return std::nullopt;
    }
    const bool ethtool = std::system("ethtool --version >/dev/null 2>&1") == 0;
    if (narrow && !ethtool) {
      skip_reason = "ethtool is not installed (scripts/test installs it)";
      return std::nullopt;
    }
    VethPair pair(std::to_string(::getpid()));
    const std::string a = pair.ns_a_, b = pair.ns_b_;
    if (!run("ip netns add " + a) || !run("ip netns add " + b)) {
      skip_reason = "network namespaces refused";
      return std::nullopt;
    }
    pair.made_ = true;
    const std::string va = "qoo" + pair.id_ + "a", vb = "qoo" + pair.id_ + "b";
    if (!run("ip link add " + va + " netns " + a + " type veth peer name " + vb + " netns " + b)) {
      skip_reason = "veth pair refused";
      return std::nullopt;
    }
    const bool up = run("ip -n " + a + " addr add 10.79.0.1/24 dev " + va) &&
                    run("ip -n " + b + " addr add 10.79.0.2/24 dev " + vb) &&
                    run("ip -n " + a + " link set " + va + " up") &&
                    run("ip -n " + b + " link set " + vb + " up");
    EXPECT_TRUE(up) << "could not set up the veth pair";
    // The receiving device coalesces plain datagrams too, where the system lets it (NAPI).
    if (ethtool) run("ip netns exec " + b + " ethtool -K " + vb + " gro on");
    if (narrow && (!run("ip -n " + a + " link set " + va + " mtu 1280") ||
                   !run("ip netns exec " + a + " ethtool -K " + va + " tx off"))) {
      skip_reason = "the veth device's MTU or checksum offload could not be changed";
      return std::nullopt;
    }
    return pair;
  }

  VethPair(VethPair&& other) noexcept
      : id_(other.id_), ns_a_(other.ns_a_), ns_b_(other.ns_b_), made_(other.made_) {
    other.made_ = false;
  }
  VethPair& operator=(VethPair&& other) noexcept {
    std::swap(id_, other.id_);
    std::swap(ns_a_, other.ns_a_);
    std::swap(ns_b_, other.ns_b_);
    std::swap(made_, other.made_);
    return *this;
  }
  ~VethPair() {
    if (!made_) return;
    // Removing a namespace removes its end of the pair, and with it the other end.
    run("ip netns del " + ns_a_);
    run("ip netns del " + ns_b_);
  }

  // A UDP socket bound in the sending (a) or receiving (b) namespace.
  udp::socket open(asio::io_context& io, bool receiving) const {
    const std::string path = "/var/run/netns/" + (receiving ? ns_b_ : ns_a_);
    const int home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int there = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(::setns(there, CLONE_NEWNET), 0) << "cannot enter " << path;
    udp::socket socket(
        io, udp::endpoint(asio::ip::make_address(receiving ? "10.79.0.2" : "10.79.0.1"), 0));
    EXPECT_EQ(::setns(home, CLONE_NEWNET), 0) << "cannot return to the test's namespace";
    ::close(there);
    ::close(home);
    return socket;
  }

 private:
  explicit VethPair(std::string id)
      : id_(id), ns_a_("qo-offload-" + id + "-a"), ns_b_("qo-offload-" + id + "-b") {}

  static bool run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
  }

  std::string id_;
  std::string ns_a_;
  std::string ns_b_;
  bool made_ = false;
};

enum class Path { LoopbackIpv4, LoopbackIpv6, Veth };

struct MatrixCase {
  Path path;
  bool segmentation;
  bool coalescing;
};

std::string case_name(const ::testing::TestParamInfo<MatrixCase>& info) {
  const char* paths[] = {"LoopbackIpv4", "LoopbackIpv6", "Veth"};
  return std::string(paths[static_cast<int>(info.param.path)]) +
         (info.param.segmentation ? "_GsoOn" : "_GsoOff") +
         (info.param.coalescing ? "_GroOn" : "_GroOff");
}

class OffloadMatrix : public ::testing::TestWithParam<MatrixCase> {};

TEST_P(OffloadMatrix, EveryDatagramArrivesInOrderByteForByte) {
  const MatrixCase& c = GetParam();
  asio::io_context io;
  std::optional<VethPair> veth;
  std::optional<udp::socket> sender;
  std::optional<udp::socket> receiver;
  if (c.path == Path::Veth) {
    std::string reason;
    veth = VethPair::make(reason);
    if (!veth) GTEST_SKIP() << reason;
    sender.emplace(veth->open(io, false));
    receiver.emplace(veth->open(io, true));
  } else {
    const auto loopback = c.path == Path::LoopbackIpv4
                              ? asio::ip::address(asio::ip::address_v4::loopback())
                              : asio::ip::address(asio::ip::address_v6::loopback());
    sender.emplace(io, udp::endpoint(loopback, 0));
    receiver.emplace(io, udp::endpoint(loopback, 0));
  }
  const Offload sending = enable_offload(sender->native_handle(), {c.segmentation, false});
  const Offload receiving = enable_offload(receiver->native_handle(), {false, c.coalescing});
  if (sending.segmentation != c.segmentation || receiving.coalescing != c.coalescing) {
    GTEST_SKIP() << "this system lacks UDP segmentation offload or reliable receive coalescing";
  }
  const std::size_t max_bytes = enlarge_receive_queue(*receiver);

  auto capture = &test::capture_log();
  for (const auto& workload : WORKLOADS) {
    SCOPED_TRACE(workload.name);
    SendBatch batch(sending.segmentation);
    batch.set_send_function(counting_sendmmsg);
    auto received_batch = ReceiveBatch::create(MAX_IPV6_PAYLOAD).value();
    received_batch.set_coalescing(receiving.coalescing);
    segmented_messages = 0;
    const Received received = carry(io, *sender, batch, *receiver, received_batch,
                                    receiver->local_endpoint(), workload.sizes, max_bytes);
    ASSERT_EQ(received.datagrams.size(), workload.sizes.size());
    for (std::size_t i = 0; i < workload.sizes.size(); ++i) {
      ASSERT_EQ(received.datagrams[i], stamped(workload.sizes[i], i)) << "datagram " << i;
    }
    // The veth's MTU of 1,500 takes segments of up to 1,472 bytes.
    const bool runs_fit = has_run(workload.sizes, c.path == Path::Veth ? 1472 : MAX_IPV4_PAYLOAD);
    if (c.segmentation && runs_fit) {
      EXPECT_GT(segmented_messages, 0u) << "nothing went segmented";
    }
    if (!c.segmentation) {
      EXPECT_EQ(segmented_messages, 0u);
    }
    if (!c.coalescing) {
      EXPECT_FALSE(received.coalesced);
    }
    // A segmented message reaches a coalescing socket whole, over loopback and over the veth.
    if (c.segmentation && c.coalescing && runs_fit) {
      EXPECT_TRUE(received.coalesced) << "no coalesced message arrived";
    }
  }
  // Segments larger than the veth's MTU cannot be segmented: the 8,192-byte runs go unsegmented,
  // with a line from each batch that meets them. Nothing else may be logged.
  for (const auto& line : capture->messages()) {
    EXPECT_TRUE(c.path == Path::Veth &&
                line.find("UDP segmentation offload refused 8192-byte segments") == 0)
        << line;
  }
}

std::vector<MatrixCase> every_case() {
  std::vector<MatrixCase> cases;
  for (const Path path : {Path::LoopbackIpv4, Path::LoopbackIpv6, Path::Veth}) {
    for (const bool segmentation : {false, true}) {
      for (const bool coalescing : {false, true}) cases.push_back({path, segmentation, coalescing});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(EveryPathAndOffload, OffloadMatrix, ::testing::ValuesIn(every_case()),
                         case_name);

// ---------------------------------------------------------------------------------------------
// Falling back where the socket refuses segmentation

// The stand-in's script: messages with a UDP_SEGMENT control message fail with `refusal`, and
// single datagrams that start with BAD_BYTE fail with EPERM; everything else goes.
std::atomic<int> refusal{0};
constexpr std::uint8_t BAD_BYTE = 0xBD;
std::atomic<std::size_t> refused_runs{0};

bool fails(const mmsghdr& message) {
  if (message.msg_hdr.msg_controllen > 0) return true;
  const iovec& first = message.msg_hdr.msg_iov[0];
  return first.iov_len > 0 && static_cast<const std::uint8_t*>(first.iov_base)[0] == BAD_BYTE;
}

// sendmmsg as the system does it: the messages before the first that fails go; that one's
// error is reported only when it is the first.
int refusing_sendmmsg(int fd, mmsghdr* messages, unsigned int count, int flags) {
  unsigned int good = 0;
  while (good < count && !fails(messages[good])) ++good;
  if (good > 0) return ::sendmmsg(fd, messages, good, flags);
  if (messages[0].msg_hdr.msg_controllen > 0) {
    ++refused_runs;
    errno = refusal;
  } else {
    errno = EPERM;
  }
  return -1;
}

class SegmentationFallback : public ::testing::Test {
 protected:
  void SetUp() override {
    capture_ = &test::capture_log();
    renew();
  }

  // A batch that segments, sending through the stand-in; no line logged yet.
  void renew() {
    capture_->clear();
    refused_runs = 0;
    batch_.emplace(true);
    batch_->set_send_function(refusing_sendmmsg);
  }

  // Sends `datagrams` through the stand-in and returns the outcome.
  SentBatch send(const std::vector<Bytes>& datagrams, SendFailure on_failure) {
    batch_->clear(receiver_.local_endpoint());
    for (const auto& datagram : datagrams) batch_->add(datagram);
    SentBatch sent;
    bool ended = false;
    io_.restart();
    asio::co_spawn(io_, send_with(on_failure, sent), [&](std::exception_ptr) { ended = true; });
    io_.run_for(5s);
    EXPECT_TRUE(ended);
    return sent;
  }
  asio::awaitable<void> send_with(SendFailure on_failure, SentBatch& sent) {
    sent = co_await send_batch(sender_, *batch_, on_failure);
  }

  std::vector<Bytes> received(std::size_t count, std::chrono::milliseconds quiet = 1s) {
    Received into;
    auto batch = ReceiveBatch::create(MAX_IPV6_PAYLOAD).value();
    receive_into(receiver_, batch, count, into, quiet);
    return into.datagrams;
  }

  asio::io_context io_;
  udp::socket sender_{io_, udp::endpoint(asio::ip::address_v4::loopback(), 0)};
  udp::socket receiver_{io_, udp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::optional<SendBatch> batch_;
  test::CapturingLogger* capture_ = nullptr;
};

std::vector<Bytes> bulk_with_a_keepalive() {
  std::vector<Bytes> datagrams;
  for (std::size_t i = 0; i < 50; ++i) datagrams.push_back(stamped(i == 20 ? 32 : 1420, i));
  return datagrams;
}

TEST_F(SegmentationFallback, ARefusedRunGoesAgainUnsegmentedAndIsNotTriedAgainWithOneLine) {
  const std::string port = std::to_string(sender_.local_endpoint().port());
  const struct {
    int error;
    bool segmentation_stays;  // for runs of smaller segments
    std::string line;
  } refusals[] = {
      {EIO, false,
       "UDP segmentation offload failed on the socket bound to 127.0.0.1:" + port +
           ": Input/output error (os error 5); sending its datagrams unsegmented from now on"},
      {EOPNOTSUPP, false,
       "UDP segmentation offload failed on the socket bound to 127.0.0.1:" + port +
           ": Operation not supported (os error 95); sending its datagrams unsegmented from now "
           "on"},
      {EMSGSIZE, true,
       "UDP segmentation offload refused 1420-byte segments on the socket bound to 127.0.0.1:" +
           port +
           ": Message too long (os error 90); sending datagrams of that size and larger "
           "unsegmented from now on"},
      {EINVAL, true,
       "UDP segmentation offload refused 1420-byte segments on the socket bound to 127.0.0.1:" +
           port +
           ": Invalid argument (os error 22); sending datagrams of that size and larger "
           "unsegmented from now on"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.line);
    renew();
    refusal = r.error;

    const auto datagrams = bulk_with_a_keepalive();
    for (const SendFailure on_failure : {SendFailure::DropDatagram, SendFailure::Stop}) {
      const SentBatch sent = send(datagrams, on_failure);
      EXPECT_EQ(sent.done, datagrams.size());
      EXPECT_FALSE(sent.error);
      EXPECT_EQ(sent.dropped, 0u);
      EXPECT_EQ(received(datagrams.size()), datagrams);
      EXPECT_EQ(batch_->segmenting(), r.segmentation_stays);
    }
    EXPECT_EQ(refused_runs, 1u) << "segmentation was tried again after the refusal";
    EXPECT_EQ(capture_->messages(), std::vector<std::string>{r.line});
    for (const auto& logged : capture_->lines()) EXPECT_EQ(logged.level, log::Level::Info);
  }
}

TEST_F(SegmentationFallback, AnyOtherFailureOfARunIsTheFailureOfItsDatagrams) {
  refusal = EPERM;
  // Two datagrams of the first run, and one of the second, fail on their own.
  auto datagrams = bulk_with_a_keepalive();
  for (const std::size_t bad : {3, 7, 30}) datagrams[bad][0] = BAD_BYTE;

  // Dropped one by one, as without segmentation; the rest arrives, in order.
  const SentBatch sent = send(datagrams, SendFailure::DropDatagram);
  EXPECT_EQ(sent.done, datagrams.size());
  EXPECT_EQ(sent.dropped, 3u);
  EXPECT_EQ(sent.drop_error, std::errc::operation_not_permitted);
  std::vector<Bytes> expected;
  for (std::size_t i = 0; i < datagrams.size(); ++i) {
    if (i != 3 && i != 7 && i != 30) expected.push_back(datagrams[i]);
  }
  EXPECT_EQ(received(expected.size()), expected);
  EXPECT_TRUE(batch_->segmenting()) << "no reason to stop segmenting";
  EXPECT_TRUE(capture_->messages().empty());

  // Stopped at the failing run, its first datagram taken for the failed one.
  const SentBatch stopped = send(datagrams, SendFailure::Stop);
  EXPECT_EQ(stopped.done, 0u);
  EXPECT_EQ(stopped.error, std::errc::operation_not_permitted);
  EXPECT_TRUE(received(1, 100ms).empty());
}

TEST(SegmentationFallbackOnAPath, ANarrowVethRefusesRunsAndNothingIsLost) {
  std::string reason;
  auto veth = VethPair::make(reason, true);
  if (!veth) GTEST_SKIP() << reason;
  asio::io_context io;
  udp::socket sender = veth->open(io, false);
  udp::socket receiver = veth->open(io, true);
  if (!enable_offload(sender.native_handle(), {true, false}).segmentation) {
    GTEST_SKIP() << "this system lacks UDP segmentation offload";
  }
  auto capture = &test::capture_log();

  SendBatch batch(true);
  batch.set_send_function(counting_sendmmsg);
  segmented_messages = 0;
  auto received_batch = ReceiveBatch::create(MAX_IPV6_PAYLOAD).value();
  // 1,420-byte segments do not fit the MTU of 1,280; 1,000-byte ones do.
  const auto sizes = join({repeat(1420, 100), {32}, repeat(1000, 50)});
  const Received received =
      carry(io, sender, batch, receiver, received_batch, receiver.local_endpoint(), sizes,
            enlarge_receive_queue(receiver));
  ASSERT_EQ(received.datagrams.size(), sizes.size());
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    ASSERT_EQ(received.datagrams[i], stamped(sizes[i], i)) << "datagram " << i;
  }
  const auto lines = capture->messages();
  ASSERT_EQ(lines.size(), 1u);
  const std::string bound =
      "the socket bound to 10.79.0.1:" + std::to_string(sender.local_endpoint().port()) + ": ";
  if (lines[0].starts_with("UDP segmentation offload refused")) {
    EXPECT_EQ(lines[0], "UDP segmentation offload refused 1420-byte segments on " + bound +
                            "Message too long (os error 90); sending datagrams of that size and "
                            "larger unsegmented from now on");
    EXPECT_TRUE(batch.segmenting());
    EXPECT_GT(segmented_messages, 0u) << "the runs of 1,000 bytes still go segmented";
  } else {
    EXPECT_EQ(lines[0], "UDP segmentation offload failed on " + bound +
                            "Input/output error (os error 5); sending its datagrams unsegmented "
                            "from now on");
    EXPECT_FALSE(batch.segmenting());
  }
}

}  // namespace
}  // namespace quillon::net
