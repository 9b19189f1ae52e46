// SPDX-License-Identifier: MIT
// Hostile input against the running program under udp-over-tcp: junk datagrams of every length
// class from the client and from strangers; streams from the server of random bytes, bogus
// length fields, frames cut off by the end of the stream or by a reset; a reset while the
// program is in the middle of a write; a client that floods faster than the server reads.
// Everything relayed is checked against the frame format (a 16-bit big-endian length, then the
// datagram); the program either keeps relaying or ends with status 0 and exactly the error line
// its forwarding logs.
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/hostile.hpp"

namespace quillon::test::hostile {
namespace {

const std::string RESET_ON_READ =
    "[ERROR] Error: Failed reading from TCP\nCaused by: Connection reset by peer (os error 104)";
const std::string TOO_LARGE_FOR_UDP =
    "[ERROR] Error: Failed writing to UDP\nCaused by: Message too long (os error 90)";

// What the program makes of a stream from the server, read off the frame format: the datagrams
// it delivers, in order, and why it stops delivering.
struct StreamReading {
  enum class End {
    WaitsForMore,      // no complete frame left: it reads on until the stream ends
    DatagramTooLarge,  // a complete frame too large for a UDP datagram: the send fails
    BufferFull,        // a length of 65534 or 65535 fills the buffer: as at the end of the stream
  };
  std::vector<Bytes> datagrams;
  End end = End::WaitsForMore;
};

StreamReading read_stream(const Bytes& stream) {
  constexpr std::size_t BUFFER = 65535;
  StreamReading reading;
  std::size_t at = 0;
  while (stream.size() - at >= 2) {
    const std::size_t length = (std::size_t{stream[at]} << 8) | stream[at + 1];
    if (2 + length > BUFFER) {
      if (stream.size() - at >= BUFFER) reading.end = StreamReading::End::BufferFull;
      return reading;
    }
    if (stream.size() - at - 2 < length) return reading;
    if (length > MAX_UDP_PAYLOAD) {
      reading.end = StreamReading::End::DatagramTooLarge;
      return reading;
    }
    const auto first = stream.begin() + static_cast<std::ptrdiff_t>(at + 2);
    reading.datagrams.emplace_back(first, first + static_cast<std::ptrdiff_t>(length));
    at += 2 + length;
  }
  return reading;
}

Bytes frames_of_random_sizes(std::size_t count, std::mt19937& random) {
  Bytes stream;
  for (std::size_t i = 0; i < count; ++i) {
    const Bytes frame = frame_of(random_bytes(random() % 1500, random));
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  return stream;
}

Bytes header(std::size_t length) {
  return {static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length & 0xFF)};
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Writes as much of `data` as the peer takes before it goes away or `timeout` passes.
std::size_t write_what_goes(int fd, std::span<const std::uint8_t> data,
                            std::chrono::milliseconds timeout = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t written = 0;
  while (written < data.size() && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n =
        ::send(fd, data.data() + written, data.size() - written, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  return written;
}

std::size_t queued_for_reading(int fd) {
  int bytes = 0;
  ::ioctl(fd, FIONREAD, &bytes);
  return static_cast<std::size_t>(bytes);
}

// Bytes waiting in the send queue of the local TCP socket at 127.0.0.1:`port`, from
// /proc/net/tcp; nothing when there is no such socket.
std::optional<std::size_t> send_queue_of(std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  char wanted[16];
  std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
  for (std::string line; std::getline(table, line);) {
    char local[64], remote[64];
    unsigned state = 0;
    unsigned long tx = 0, rx = 0;
    if (std::sscanf(line.c_str(), " %*d: %63s %63s %x %lx:%lx", local, remote, &state, &tx, &rx) ==
            5 &&
        std::strcmp(local, wanted) == 0) {
      return tx;
    }
  }
  return std::nullopt;
}

// One run of the program with one client and one connection, up to the point where both
// directions carry traffic.
class Session {
 public:
  Session()
      : program_({program_path(), "--server", "127.0.0.1", "--port", std::to_string(server_.port()),
                  "udp-over-tcp"}) {}

  // The client's first datagram opens the connection; a frame back shows that the program
  // forwards both ways (its UDP socket is then tied to the client).
  void connect() {
    ASSERT_NE(program_.port(), 0) << program_.process().all_stderr();
    ASSERT_GE(client_.get(), 0);
    to_program_ = address_of("127.0.0.1", program_.port());
    ASSERT_TRUE(send_to(client_.get(), to_program_, bytes_of("hello")));
    connection_ = server_.accept();
    ASSERT_GE(connection_.get(), 0);
    ASSERT_EQ(read_bytes(connection_.get(), 7), frame_of(bytes_of("hello")));
    write_bytes(connection_.get(), frame_of(bytes_of("welcome")));
    ASSERT_EQ(receive_datagram(client_.get(), 5s), bytes_of("welcome"));
    start_ = settled_usage_of(program_.pid());
  }

  // A client datagram comes out as exactly its frame.
  void client_to_server(const Bytes& datagram) {
    ASSERT_TRUE(send_to(client_.get(), to_program_, datagram));
    const Bytes frame = read_bytes(connection_.get(), 2 + datagram.size());
    ASSERT_EQ(frame.size(), 2 + datagram.size())
        << "a datagram of " << datagram.size() << " bytes did not arrive whole";
    EXPECT_TRUE(frame == frame_of(datagram)) << datagram.size() << " bytes altered";
  }

  // A frame from the server comes out as exactly its datagram.
  void server_to_client(const Bytes& datagram) {
    write_bytes(connection_.get(), frame_of(datagram));
    const auto received = receive_datagram(client_.get(), 5s);
    ASSERT_TRUE(received.has_value()) << "a frame of " << datagram.size() << " bytes was lost";
    EXPECT_TRUE(*received == datagram) << datagram.size() << " bytes altered";
  }

  // Every datagram that reaches the client within `timeout`, stopping after `count`.
  std::vector<Bytes> client_receives(std::size_t count, std::chrono::milliseconds timeout) {
    std::vector<Bytes> received;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (received.size() < count) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      auto datagram = receive_datagram(client_.get(), std::max(left, 0ms));
      if (!datagram) break;
      received.push_back(std::move(*datagram));
    }
    return received;
  }

  // The server ends the connection: an orderly close (what it had not read is read first, so
  // that the close is no reset) or a reset (SO_LINGER with a zero timeout).
  void close_connection() {
    std::uint8_t sink[65536];
    while (::recv(connection_.get(), sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
    connection_.reset();
  }
  void reset_connection() {
    const linger abort{1, 0};
    ::setsockopt(connection_.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    connection_.reset();
  }

  // The program has ended with status 0, and its error lines are exactly `errors` (one of
  // `errors` when `one_of` is set).
  void expect_ended(const std::vector<std::string>& errors, bool one_of = false) {
    const auto status = program_.process().wait(10s);
    ASSERT_TRUE(status.has_value()) << "still running";
    EXPECT_EQ(status->code, 0) << "signal " << status->signal;
    const std::string err = program_.process().all_stderr();
    const auto logged = error_lines(err);
    if (one_of) {
      ASSERT_EQ(logged.size(), 1u) << err;
      EXPECT_NE(std::find(errors.begin(), errors.end(), logged[0]), errors.end()) << err;
    } else {
      EXPECT_EQ(logged, errors) << err;
    }
  }

  Program& program() { return program_; }
  int client() const { return client_.get(); }
  int connection() const { return connection_.get(); }
  const sockaddr_in& to_program() const { return to_program_; }
  const Usage& start() const { return start_; }

 private:
  TcpServer server_;
  Program program_;
  Fd client_ = udp_socket_on("127.0.0.1");
  Fd connection_;
  sockaddr_in to_program_{};
  Usage start_;
};

TEST(UdpOverTcpHostile, JunkFromTheClientTravelsAsExactFramesAndStrangersAreNotHeard) {
  Session session;
  ASSERT_NO_FATAL_FAILURE(session.connect());
  std::mt19937 random(81);
  std::size_t inputs = 0;

  for (const std::size_t length : LENGTH_CLASSES) {
    ++inputs;
    ASSERT_NO_FATAL_FAILURE(session.client_to_server(random_bytes(length, random)));
  }
  constexpr std::size_t RANDOM_DATAGRAMS = 150;
  for (std::size_t i = 0; i < RANDOM_DATAGRAMS; ++i, ++inputs) {
    ASSERT_NO_FATAL_FAILURE(session.client_to_server(random_bytes(random_length(random), random)));
  }

  // Strangers on another address and on another port: the program's socket is tied to the
  // client, so nothing of theirs reaches the server; the client's next datagram comes first.
  Fd stranger_ip = udp_socket_on("127.0.0.2");
  Fd stranger_port = udp_socket_on("127.0.0.1");
  ASSERT_GE(stranger_ip.get(), 0);
  for (const std::size_t length : LENGTH_CLASSES) {
    inputs += 2;
    send_to(stranger_ip.get(), session.to_program(), random_bytes(length, random));
    send_to(stranger_port.get(), session.to_program(), random_bytes(length, random));
  }
  ASSERT_NO_FATAL_FAILURE(session.client_to_server(bytes_of("still the client")));
  EXPECT_EQ(queued_for_reading(session.connection()), 0u) << "something else was forwarded";

  // Back to the client: every length class as a frame.
  for (const std::size_t length : LENGTH_CLASSES) {
    ASSERT_NO_FATAL_FAILURE(session.server_to_client(random_bytes(length, random)));
  }
  EXPECT_FALSE(receive_datagram(stranger_ip.get(), 50ms).has_value());

  ASSERT_TRUE(session.program().running());
  const Usage end = settled_usage_of(session.program().pid());
  session.close_connection();
  session.expect_ended({});
  std::printf("[ hostile  ] udp-over-tcp, client junk: %zu inputs, crashes 0; %s\n", inputs,
              describe(session.start(), end).c_str());
  EXPECT_EQ(end.descriptors, session.start().descriptors);
  EXPECT_LT(end.rss_kib, session.start().rss_kib + RSS_GROWTH_LIMIT_KIB);
}

// A stream from the server, and how the server ends it.
struct StreamCase {
  const char* name;
  Bytes stream;
  bool reset = false;  // end with a reset instead of an orderly close
};

std::vector<StreamCase> stream_cases() {
  std::mt19937 random(82);
  std::vector<StreamCase> cases;
  for (const std::size_t size : {16u, 4096u, 200000u}) {
    cases.push_back({"random bytes", random_bytes(size, random)});
  }
  // A random stream rarely starts with a deliverable frame: give some a small length first.
  for (int i = 0; i < 3; ++i) {
    Bytes stream = random_bytes(100000, random);
    stream[0] = 0;
    cases.push_back({"random bytes behind a small length", stream});
  }
  cases.push_back({"frames, then random bytes",
                   join({frames_of_random_sizes(20, random), random_bytes(70000, random)})});
  cases.push_back({"frames, then random bytes, then a reset",
                   join({frames_of_random_sizes(20, random), random_bytes(3000, random)}), true});
  cases.push_back({"length 65535", join({frames_of_random_sizes(3, random), header(65535),
                                         random_bytes(70000, random)})});
  cases.push_back({"length 65534", join({frames_of_random_sizes(3, random), header(65534),
                                         random_bytes(65534, random)})});
  cases.push_back({"length 65508, complete", join({frames_of_random_sizes(3, random),
                                                   frame_of(random_bytes(65508, random))})});
  cases.push_back({"length 65533, complete", join({frames_of_random_sizes(3, random),
                                                   frame_of(random_bytes(65533, random))})});
  cases.push_back(
      {"a length with too few bytes behind it",
       join({frames_of_random_sizes(3, random), header(1000), random_bytes(10, random)})});
  cases.push_back({"a header cut between its two bytes",
                   join({frames_of_random_sizes(3, random), Bytes{0x01}})});
  cases.push_back(
      {"a frame cut off by a reset",
       join({frames_of_random_sizes(5, random), header(1400), random_bytes(700, random)}), true});
  Bytes empty_frames;
  for (int i = 0; i < 1000; ++i) empty_frames.insert(empty_frames.end(), {0, 0});
  cases.push_back({"a thousand empty frames", empty_frames});
  return cases;
}

TEST(UdpOverTcpHostile, StreamsOfJunkFromTheServerEndTheProgramAsTheFrameFormatSays) {
  std::size_t streams = 0, stream_bytes = 0, delivered = 0;
  std::vector<std::string> usages;
  for (const auto& c : stream_cases()) {
    SCOPED_TRACE(c.name);
    Session session;
    ASSERT_NO_FATAL_FAILURE(session.connect());
    const StreamReading expected = read_stream(c.stream);
    ++streams;
    stream_bytes += c.stream.size();
    write_what_goes(session.connection(), c.stream);

    if (expected.end == StreamReading::End::WaitsForMore) {
      // The program waits for the rest of a frame and still carries the client's datagrams.
      const auto received = session.client_receives(expected.datagrams.size(), 5s);
      EXPECT_TRUE(received == expected.datagrams)
          << received.size() << " of " << expected.datagrams.size() << " datagrams, or altered";
      delivered += received.size();
      ASSERT_NO_FATAL_FAILURE(session.client_to_server(bytes_of("still relaying")));
      EXPECT_FALSE(receive_datagram(session.client(), 50ms).has_value());
      const Usage end = settled_usage_of(session.program().pid());
      EXPECT_EQ(end.descriptors, session.start().descriptors);
      usages.push_back(describe(session.start(), end));
      if (c.reset) {
        session.reset_connection();
        session.expect_ended({RESET_ON_READ});
      } else {
        session.close_connection();
        session.expect_ended({});
      }
      continue;
    }
    // The program ends by itself, after the frames before the one it cannot carry.
    if (expected.end == StreamReading::End::DatagramTooLarge) {
      session.expect_ended({TOO_LARGE_FOR_UDP});
    } else {
      session.expect_ended({});
    }
    // It has ended: what it sent is all in the client's queue already.
    const auto received = session.client_receives(expected.datagrams.size() + 1, 100ms);
    EXPECT_TRUE(received == expected.datagrams)
        << received.size() << " of " << expected.datagrams.size() << " datagrams, or altered";
    delivered += received.size();
  }
  std::printf(
      "[ hostile  ] udp-over-tcp, server streams: %zu streams, %zu bytes, %zu datagrams "
      "delivered as the format says, crashes 0\n",
      streams, stream_bytes, delivered);
  for (const auto& usage : usages) std::printf("[ hostile  ]   %s\n", usage.c_str());
}

TEST(UdpOverTcpHostile, AResetInTheMiddleOfAWriteEndsTheProgramWithOneErrorLine) {
  Session session;
  ASSERT_NO_FATAL_FAILURE(session.connect());
  std::mt19937 random(83);
  // A few datagrams through first, checked; then the server stops reading.
  for (int i = 0; i < 5; ++i) {
    ASSERT_NO_FATAL_FAILURE(session.client_to_server(random_bytes(60000, random)));
  }
  const std::uint16_t program_tcp_port = [&] {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    ::getpeername(session.connection(), reinterpret_cast<sockaddr*>(&peer), &length);
    return ntohs(peer.sin_port);
  }();

  // Large datagrams until the server's queue stops growing: the program's writes then wait,
  // with a frame partly written.
  const Bytes datagram = random_bytes(60000, random);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  std::size_t sent = 0, queued = 0;
  auto last_growth = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < deadline) {
    if (::sendto(session.client(), datagram.data(), datagram.size(), MSG_DONTWAIT,
                 reinterpret_cast<const sockaddr*>(&session.to_program()),
                 sizeof(sockaddr_in)) > 0) {
      ++sent;
    }
    std::this_thread::sleep_for(1ms);
    if (const std::size_t now = queued_for_reading(session.connection()); now > queued) {
      queued = now;
      last_growth = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - last_growth > 300ms) {
      break;
    }
  }
  const auto pending = send_queue_of(program_tcp_port);
  ASSERT_TRUE(pending.has_value()) << "the program's connection is not in /proc/net/tcp";
  EXPECT_GT(*pending, 0u) << "the program is not waiting in a write";
  const Usage end = settled_usage_of(session.program().pid());

  session.reset_connection();
  session.expect_ended(
      {RESET_ON_READ,
       "[ERROR] Error: Failed writing to TCP\nCaused by: Connection reset by peer (os error 104)",
       "[ERROR] Error: Failed writing to TCP\nCaused by: Broken pipe (os error 32)"},
      true);
  std::printf(
      "[ hostile  ] udp-over-tcp, reset during a write: %zu datagrams of 60000 bytes sent, "
      "%zu bytes queued at the server, %zu in the program's send queue, crashes 0; %s\n",
      sent, queued, *pending, describe(session.start(), end).c_str());
  EXPECT_EQ(end.descriptors, session.start().descriptors);
}

TEST(UdpOverTcpHostile, AClientFloodingFasterThanTheServerReadsLosesDatagramsButAltersNone) {
  Session session;
  ASSERT_NO_FATAL_FAILURE(session.connect());

  // Numbered datagrams, sent as fast as the client can for a second, while the server reads
  // nothing: what the program cannot take, its UDP socket drops.
  constexpr std::size_t SIZE = 1000;
  constexpr std::size_t MAX_DATAGRAMS = 200000;
  const auto numbered = [](std::uint32_t n) {
    Bytes datagram = pattern(SIZE, n);
    std::memcpy(datagram.data(), &n, sizeof n);
    return datagram;
  };
  std::uint32_t sent = 0;
  std::size_t peak_rss = 0;
  const auto flood_end = std::chrono::steady_clock::now() + 1s;
  while (std::chrono::steady_clock::now() < flood_end && sent < MAX_DATAGRAMS) {
    const Bytes datagram = numbered(sent);
    if (::sendto(session.client(), datagram.data(), datagram.size(), MSG_DONTWAIT,
                 reinterpret_cast<const sockaddr*>(&session.to_program()),
                 sizeof(sockaddr_in)) == static_cast<ssize_t>(SIZE)) {
      ++sent;
    } else {
      std::this_thread::sleep_for(100us);
    }
    if (sent % 1024 == 0) peak_rss = std::max(peak_rss, usage_of(session.program().pid()).rss_kib);
  }

  // Then the server reads until the stream is quiet: every frame whole, numbered in order.
  std::size_t received = 0, altered = 0, out_of_order = 0;
  std::int64_t last = -1;
  for (;;) {
    const Bytes head = read_bytes(session.connection(), 2, 1s);
    if (head.size() < 2) break;
    const std::size_t length = (std::size_t{head[0]} << 8) | head[1];
    const Bytes datagram = read_bytes(session.connection(), length, 5s);
    std::uint32_t n = 0;
    if (length != SIZE || datagram.size() != SIZE) {
      ++altered;
      break;
    }
    std::memcpy(&n, datagram.data(), sizeof n);
    if (datagram != numbered(n)) ++altered;
    if (static_cast<std::int64_t>(n) <= last) ++out_of_order;
    last = n;
    ++received;
  }
  EXPECT_GT(received, 0u);
  EXPECT_EQ(altered, 0u);
  EXPECT_EQ(out_of_order, 0u);

  // Still relaying both ways.
  ASSERT_NO_FATAL_FAILURE(session.client_to_server(bytes_of("after the flood")));
  ASSERT_NO_FATAL_FAILURE(session.server_to_client(bytes_of("answer")));
  const Usage end = settled_usage_of(session.program().pid());
  session.close_connection();
  session.expect_ended({});
  std::printf(
      "[ hostile  ] udp-over-tcp, client flood: %u datagrams of %zu bytes sent in 1 s, %zu "
      "forwarded whole and in order, %zu dropped by the full socket, 0 altered, crashes 0; "
      "peak resident memory %zu KiB; %s\n",
      sent, SIZE, received, sent - received, peak_rss, describe(session.start(), end).c_str());
  EXPECT_EQ(end.descriptors, session.start().descriptors);
  EXPECT_LT(peak_rss, session.start().rss_kib + RSS_GROWTH_LIMIT_KIB);
}

}  // namespace
}  // namespace quillon::test::hostile
