// SPDX-License-Identifier: MIT
// The built program under `udp-over-tcp`, run as a child process against a loopback server.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <thread>

#include "support/loopback.hpp"
#include "support/process.hpp"

namespace quillon::test {
namespace {

// Builds the command line in the order the tests rely on: server address, then `options`, then the
// subcommand, so that anything in `options` stands ahead of `udp-over-tcp`.
std::vector<std::string> program_args(std::uint16_t server_port,
                                      std::vector<std::string> options = {}) {
  std::vector<std::string> args{program_path(), "--server", "127.0.0.1", "--port",
                                std::to_string(server_port)};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back("udp-over-tcp");
  return args;
}

// The program, started and announced: its listening port read from standard output.
class Program {
 public:
  explicit Program(std::vector<std::string> args, Process::Options options = {})
      : process_(std::move(args), std::move(options)) {
    // Waits for the announcement, so a test may send to port() as soon as the constructor returns.
    // If no line comes within 10 s, port_ keeps its 0, which the tests rule out before going on.
    if (const auto line = process_.read_stdout_line(10s)) port_ = parse_listening_line(*line);
  }
  std::uint16_t port() const { return port_; }
  Process& process() { return process_; }

  // Standard error lines up to and including the first that starts with `prefix`.
  std::vector<std::string> stderr_until(std::string_view prefix,
                                        std::chrono::milliseconds timeout = 5s) {
    // Each line read is taken off the stream, so those ahead of the match are kept and returned as
    // well; a caller can then check earlier lines without reading again.
    std::vector<std::string> lines;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      // Reads in slices of 100 ms, so that a silent program does not hold the loop past its
      // deadline for long; an empty slice just means another look at the clock.
      const auto line = process_.read_stderr_line(100ms);
      if (!line) continue;
      lines.push_back(*line);
      if (line->starts_with(prefix)) return lines;
    }
    // A non-fatal failure: the test is marked failed but goes on with the lines gathered so far.
    ADD_FAILURE() << "no line starting with \"" << prefix << "\"";
    return lines;
  }

 private:
  Process process_;
  std::uint16_t port_ = 0;
};

// Gives the first match, or an empty string when there is none, so that a comparison with the
// expected text fails and shows what was expected.
std::string line_starting_with(const std::vector<std::string>& lines, std::string_view prefix) {
  for (const auto& line : lines) {
    if (line.starts_with(prefix)) return line;
  }
  return "";
}

TEST(UdpOverTcpProgram, RedactsTheClientAddressAsRedactLogsSaysAndAlwaysShowsTheServer) {
  struct Case {
    const char* name;
    std::optional<std::string> value;  // nothing: unset
    bool hidden;
  };
  // Unset and empty are separate cases with opposite results: unset shows the client's address,
  // empty hides it. Of the set values, "0" and one that is not UTF-8 leave it visible.
  const Case cases[] = {
      {"unset", std::nullopt, false},
      {"\"0\"", "0", false},
      {"\"1\"", "1", true},
      {"empty", "", true},
      {"not UTF-8", std::string("\xFF\xFE"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TcpServer server;
    Process::Options options;
    if (c.value) {
      options.env.push_back("REDACT_LOGS=" + *c.value);
    } else {
      // Unset has to be asked for: a REDACT_LOGS in the environment the tests run in must not
      // decide this case.
      options.unset_env.push_back("REDACT_LOGS");
    }
    Program program(program_args(server.port()), options);
    ASSERT_NE(program.port(), 0);
    const auto client = udp_socket();
    // The datagram comes before accept() because the program connects to the server on the
    // client's first datagram, not at its start.
    send_datagram(client.get(), program.port(), bytes_of("hello"));
    auto connection = server.accept();
    ASSERT_GE(connection.get(), 0);
    // "Connected to" is the last of the lines checked here, so reading up to it also collects the
    // listening, incoming and connecting lines searched below.
    const auto lines = program.stderr_until("[INFO] Connected to ");

    // The client's port is chosen by the system, so the expected text is built from the socket
    // itself.
    const std::string client_text = "127.0.0.1:" + std::to_string(local_port(client.get()));
    const std::string server_text = "127.0.0.1:" + std::to_string(server.port());
    EXPECT_EQ(
        line_starting_with(lines, "[INFO] Incoming connection from "),
        "[INFO] Incoming connection from " + (c.hidden ? "[REDACTED]" : client_text) + "/UDP");
    EXPECT_EQ(line_starting_with(lines, "[INFO] Connecting to "),
              "[INFO] Connecting to " + server_text + "/TCP");
    EXPECT_EQ(lines.back(), "[INFO] Connected to " + server_text + "/TCP");
    EXPECT_EQ(line_starting_with(lines, "[INFO] Listening on "),
              "[INFO] Listening on 127.0.0.1:" + std::to_string(program.port()) + "/UDP");

    // The server's close ends forwarding, and with it the process, with status 0. (The frame
    // is read first: closing with unread data would reset the connection instead.)
    EXPECT_EQ(read_bytes(connection.get(), 7), frame_of(bytes_of("hello")));
    connection.reset();
    const auto status = program.process().wait(5s);
    ASSERT_TRUE(status.has_value()) << "still running after the server closed";
    EXPECT_EQ(status->code, 0);
    const std::string rest = program.process().all_stderr();
    // The server closing the connection is an ordinary end: status 0 must come without an error
    // line.
    EXPECT_EQ(rest.find("[ERROR]"), std::string::npos) << rest;
  }
}

// SIGUSR1 asks for one info line of the counters and the connection's state; the program goes
// on relaying.
TEST(UdpOverTcpProgram, LogsTheTrafficLineWithTheConnectionStateOnSigusr1) {
  TcpServer server;
  Program program(program_args(server.port()));
  ASSERT_NE(program.port(), 0);
  const std::string prefix = "[INFO] Traffic: ";
  const std::string drops =
      "dropped: no client yet 0, source check 0, v2 reject 0, random source 0, send failure 0";
  // Before the first datagram there is no TCP connection, so the state is "waiting for the client"
  // and both directions stand at zero.
  const std::string waiting = prefix +
                              "to server 0 datagrams, 0 bytes; to client 0 datagrams, 0 "
                              "bytes; " +
                              drops + "; TCP connection waiting for the client";
  EXPECT_EQ(ask_for_line(program.process(), SIGUSR1, prefix, waiting), waiting);

  // One payload each way, of different lengths, so that swapped directions would show. The
  // counters take the payload without its two-byte length: "hello" is 7 bytes on the TCP stream
  // but counts as 5, and "welcome" counts as 7.
  const auto client = udp_socket();
  send_datagram(client.get(), program.port(), bytes_of("hello"));
  const auto connection = server.accept();
  ASSERT_EQ(read_bytes(connection.get(), 7), frame_of(bytes_of("hello")));
  write_bytes(connection.get(), frame_of(bytes_of("welcome")));
  ASSERT_EQ(receive_datagram(client.get(), 2s), bytes_of("welcome"));
  const std::string connected = prefix +
                                "to server 1 datagrams, 5 bytes; to client 1 datagrams, "
                                "7 bytes; " +
                                drops + "; TCP connection connected";
  EXPECT_EQ(ask_for_line(program.process(), SIGUSR1, prefix, connected), connected);

  // Still relaying after the signal.
  send_datagram(client.get(), program.port(), bytes_of("again"));
  EXPECT_EQ(read_bytes(connection.get(), 7), frame_of(bytes_of("again")));
  const auto status = program.process().stop(SIGTERM);
  // The program is ended by the signal itself, so the signal number is checked and not an exit
  // code.
  EXPECT_EQ(status.signal, SIGTERM);
}

// The program starts and announces its port although nothing will accept its connection; the
// refusal comes with the first datagram. Unlike an end during forwarding, which gives status 0, a
// failed connect gives status 1.
TEST(UdpOverTcpProgram, ExitsWithStatusOneAndTheErrorChainWhenTheServerRefuses) {
  RefusingPort refusing;
  Program program(program_args(refusing.port()));
  ASSERT_NE(program.port(), 0);
  const auto client = udp_socket();
  send_datagram(client.get(), program.port(), bytes_of("hello"));
  const auto status = program.process().wait(5s);
  ASSERT_TRUE(status.has_value()) << "still running after the refusal";
  EXPECT_EQ(status->code, 1);
  const std::string err = program.process().all_stderr();
  // Searched for as one block, so the error and its cause must follow the connecting line
  // directly, with no other line between them.
  EXPECT_NE(err.find("[INFO] Connecting to 127.0.0.1:" + std::to_string(refusing.port()) +
                     "/TCP\n[ERROR] Error: Failed to connect to TCP forward address\nCaused by: "
                     "Connection refused (os error 111)\n"),
            std::string::npos)
      << err;
}

TEST(UdpOverTcpProgram, ReadsAFullBufferFrameWholeAndEndsWhenTheClientCannotBeSentIt) {
  TcpServer server;
  Program program(program_args(server.port()));
  ASSERT_NE(program.port(), 0);
  const auto client = udp_socket();
  send_datagram(client.get(), program.port(), bytes_of("hello"));
  const auto connection = server.accept();
  // Takes the whole "hello" frame, two length bytes and five of payload, so that the connection is
  // up and the program has a client to answer before the large frame goes out.
  ASSERT_EQ(read_bytes(connection.get(), 7).size(), 7u);
  // 65533 bytes: FF FD and the datagram fill the 65535-byte buffer exactly. It is complete, so
  // it is sent, and no IPv4 datagram is that large.
  write_bytes(connection.get(), frame_of(pattern(65533, 5)));
  const auto status = program.process().wait(5s);
  ASSERT_TRUE(status.has_value()) << "still running";
  // The failed write is logged as an error, yet it ends forwarding and not the start, so the
  // status is still 0.
  EXPECT_EQ(status->code, 0);
  // Nothing may reach the client, not even a shortened datagram.
  EXPECT_FALSE(receive_datagram(client.get(), 100ms));
  const std::string err = program.process().all_stderr();
  EXPECT_NE(err.find("[ERROR] Error: Failed writing to UDP\nCaused by: Message too long (os "
                     "error 90)\n"),
            std::string::npos)
      << err;
  EXPECT_TRUE(sees_end_of_stream(connection.get()));
}

// Datagram sizes for the burst: the edges, common WireGuard sizes, and a spread up to 65507,
// the largest UDP payload over IPv4.
std::vector<std::size_t> burst_sizes(std::size_t count, std::uint32_t seed) {
  // The first size also opens the connection in the burst test. The 0 checks that an empty
  // datagram survives as a frame of just its length, and the neighbouring largest sizes put
  // pressure on the window.
  const std::size_t fixed[] = {148, 0, 1, 2, 32, 92, 1280, 1420, 1500, 8192, 65507, 65506, 65507};
  std::vector<std::size_t> sizes(std::begin(fixed), std::end(fixed));
  std::uint32_t x = seed;
  while (sizes.size() < count) {
    // A linear congruential generator modulo 2^32, relying on unsigned wraparound; a given seed
    // gives the same sizes on every run. Its lowest bits repeat after a few steps, hence the shift
    // before `pick % 4`. From seed 1, x becomes 1015568748 and pick 3967065; that leaves 1 when
    // divided by 4, so the size is 3967065 % 1500 = 1065.
    x = x * 1664525u + 1013904223u;
    const std::uint32_t pick = x >> 8;
    // Mostly packet-sized, one in four anywhere up to the largest.
    sizes.push_back(pick % 4 == 0 ? pick % 65508 : pick % 1500);
  }
  return sizes;
}

// One direction of the burst, shared by its sending and receiving threads, hence the atomics. The
// time points are plain: `started` is set before the threads exist and `finished` is read after
// they are joined. Bytes are payload bytes on both sides, without frame headers, so that their
// difference is what is in flight.
struct Flow {
  std::atomic<std::size_t> sent_bytes{0};
  std::atomic<std::size_t> received_bytes{0};
  std::atomic<std::size_t> received{0};
  std::atomic<std::size_t> mismatches{0};
  std::atomic<bool> failed{false};
  std::chrono::steady_clock::time_point started;
  std::chrono::steady_clock::time_point finished;
};

// In flight at most this many payload bytes per direction: UDP on loopback drops what a full
// receive queue cannot take, so the burst is paced by what the far end has received.
constexpr std::size_t WINDOW_BYTES = 96 * 1024;

bool wait_for_room(const Flow& flow, std::size_t next,
                   std::chrono::steady_clock::time_point deadline) {
  // With nothing in flight a datagram goes at once, whatever its size. Otherwise it must fit: with
  // 12667 bytes in flight, 65507 more make 78174 and may go, but a further 65506 must wait until
  // at most 32798 are left. The sender calls this after adding its last datagram to sent_bytes, so
  // the subtraction does not wrap.
  while (flow.sent_bytes - flow.received_bytes > 0 &&
         flow.sent_bytes - flow.received_bytes + next > WINDOW_BYTES) {
    if (std::chrono::steady_clock::now() > deadline || flow.failed) return false;
    std::this_thread::sleep_for(20us);
  }
  return true;
}

TEST(UdpOverTcpProgram, CarriesABurstOfMixedSizesBothWaysWithNothingLostOrAltered) {
  constexpr std::size_t COUNT = 600;
  // Different seeds, so beyond the fixed sizes at the start the two directions carry different
  // sequences.
  const auto up_sizes = burst_sizes(COUNT, 1);
  const auto down_sizes = burst_sizes(COUNT, 2);
  const auto deadline = std::chrono::steady_clock::now() + 60s;

  TcpServer server;
  Program program(program_args(server.port()));
  ASSERT_NE(program.port(), 0);
  const auto client = udp_socket();
  const int big = 4 << 20;
  // SO_RCVBUFFORCE may exceed the system's limit but needs privilege; without it, SO_RCVBUF gets
  // as much as the limit allows.
  if (::setsockopt(client.get(), SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) != 0) {
    ::setsockopt(client.get(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  }

  Flow up;    // client -> program -> server
  Flow down;  // server -> program -> client
  up.started = std::chrono::steady_clock::now();
  // Datagram 0 is sent here and not by client_sender, since the program must connect before
  // accept() can return. It is added to sent_bytes before server_reader can count it as received.
  send_datagram(client.get(), program.port(), pattern(up_sizes[0], 0));
  up.sent_bytes += up_sizes[0];
  auto connection = server.accept();
  ASSERT_GE(connection.get(), 0);
  down.started = std::chrono::steady_clock::now();

  std::thread client_sender([&] {
    for (std::size_t i = 1; i < COUNT; ++i) {
      if (!wait_for_room(up, up_sizes[i], deadline)) return;
      // The payload is made from the datagram's index, so the reader can rebuild what the i-th one
      // must hold.
      const Bytes datagram = pattern(up_sizes[i], static_cast<std::uint32_t>(i));
      const auto a = loopback(program.port());
      if (::sendto(client.get(), datagram.data(), datagram.size(), 0,
                   reinterpret_cast<const sockaddr*>(&a),
                   sizeof a) != static_cast<ssize_t>(datagram.size())) {
        up.failed = true;
        return;
      }
      up.sent_bytes += datagram.size();
    }
  });
  std::thread server_reader([&] {
    for (std::size_t i = 0; i < COUNT; ++i) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      const Bytes header = read_bytes(connection.get(), 2, left);
      // A short read means the stream ended or time ran out. Leaving the loop keeps `received`
      // below COUNT, which the checks after the joins report.
      if (header.size() != 2) break;
      // The length is big-endian: 148 arrives as 00 94, and 65507 as FF E3.
      const std::size_t length = (std::size_t{header[0]} << 8) | header[1];
      const Bytes datagram = read_bytes(connection.get(), length, left);
      if (datagram != pattern(up_sizes[i], static_cast<std::uint32_t>(i))) ++up.mismatches;
      // Counts the expected size even after a mismatch, so the window keeps opening and the sender
      // is not stalled by altered data.
      up.received_bytes += up_sizes[i];
      ++up.received;
    }
    up.finished = std::chrono::steady_clock::now();
  });
  std::thread server_sender([&] {
    for (std::size_t j = 0; j < COUNT; ++j) {
      if (!wait_for_room(down, down_sizes[j], deadline)) return;
      // Indexes are offset by a million, so that a payload from the other direction is not taken
      // for one of this direction.
      const Bytes frame =
          frame_of(pattern(down_sizes[j], 1'000'000 + static_cast<std::uint32_t>(j)));
      std::span<const std::uint8_t> rest(frame);
      while (!rest.empty()) {
        // A stream socket may take just part of a frame, so the rest is sent in further rounds.
        // MSG_NOSIGNAL turns a broken connection into an error return instead of a SIGPIPE that
        // would end the test program.
        const ssize_t n = ::send(connection.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) {
          down.failed = true;
          return;
        }
        rest = rest.subspan(static_cast<std::size_t>(n));
      }
      down.sent_bytes += down_sizes[j];
    }
  });
  std::thread client_reader([&] {
    for (std::size_t j = 0; j < COUNT; ++j) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // Once the deadline has passed `left` is negative; it is raised to zero so that the wait has
      // a valid length.
      const auto datagram = receive_datagram(client.get(), std::max(left, 0ms));
      if (!datagram) break;
      if (*datagram != pattern(down_sizes[j], 1'000'000 + static_cast<std::uint32_t>(j))) {
        ++down.mismatches;
      }
      down.received_bytes += down_sizes[j];
      ++down.received;
    }
    down.finished = std::chrono::steady_clock::now();
  });
  // All four threads are joined before any check: they use this function's locals by reference,
  // and an early return with one still joinable would end the test program.
  client_sender.join();
  server_reader.join();
  server_sender.join();
  client_reader.join();

  EXPECT_EQ(up.received, COUNT);
  EXPECT_EQ(up.mismatches, 0u);
  EXPECT_EQ(down.received, COUNT);
  EXPECT_EQ(down.mismatches, 0u);

  // Speeds are printed and recorded for information, with no threshold. The client-to-server time
  // includes setting up the TCP connection, as its clock starts before the first datagram.
  const auto report = [](const char* name, const Flow& flow) {
    const double seconds = std::chrono::duration<double>(flow.finished - flow.started).count();
    const double mib = static_cast<double>(flow.received_bytes) / (1024.0 * 1024.0);
    std::printf(
        "[ measured ] %s: %zu datagrams, %.1f MiB in %.3f s: %.1f MiB/s, %.0f datagrams/s\n", name,
        flow.received.load(), mib, seconds, mib / seconds,
        static_cast<double>(flow.received) / seconds);
    ::testing::Test::RecordProperty(std::string(name) + "_MiB_per_s",
                                    std::to_string(mib / seconds));
  };
  report("client->server", up);
  report("server->client", down);

  connection.reset();
  const auto status = program.process().wait(5s);
  ASSERT_TRUE(status.has_value()) << "still running after the server closed";
  EXPECT_EQ(status->code, 0);
  EXPECT_EQ(program.process().all_stderr().find("[ERROR]"), std::string::npos);
}

}  // namespace
}  // namespace quillon::test
