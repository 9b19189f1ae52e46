// SPDX-License-Identifier: MIT
// The server program as a parent process sees it: its command line and exit statuses, its
// listening lines, the client program talking to it for each method with the test standing in
// for both WireGuards, its summary on SIGUSR1, and its end on SIGTERM, also under load.
#include "support/server.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "platform/receive_batch.hpp"
#include "platform/send_batch.hpp"
#include "platform/udp_offload.hpp"
#include "platform/version.hpp"
#include "support/offload.hpp"

namespace quillon::test::server_side {
namespace {

using test::CLIENT_KEY_BASE64;
using test::SERVER_KEY_BASE64;

// Without a program path: run_server puts that in front itself. The method's name and its own
// options are appended behind this list. Port 0 lets the kernel pick a free port, so tests that
// serve must read the real one from the listening line.
std::vector<std::string> listen_forward(std::uint16_t forward_port,
                                        std::string listen = "127.0.0.1:0") {
  return {"--listen", std::move(listen), "--forward", "127.0.0.1:" + std::to_string(forward_port)};
}

// The left list is taken by value and grown, so neither operand of the caller changes. A bare
// braced list cannot be an operand of +, hence the spelled-out std::vector<std::string>{...} at
// the calls.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// For command lines that end by themselves, by a parse result or a failed start. One that goes on
// to serve would run into the 10 s limit.
RunResult run_server(std::vector<std::string> args) {
  args.insert(args.begin(), server_program_path());
  return run_to_end(std::move(args), 10s);
}

// The parser's texts and statuses are checked in process (tests/src/server): what is left to see
// here is which stream each text reaches, and that nothing is served before the parse succeeded.
TEST(ServerCommandLine, EachWayToEndBeforeServingWritesToItsStreamWithItsStatus) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // the start of standard output ("" when it must be empty)
    std::string err;  // the start of standard error ("" when it must be empty)
  };
  // Help that was asked for goes to standard output with status 0; an empty command line gets its
  // help text on standard error with status 2, like any other usage error here.
  const std::vector<Case> cases = {
      {{"--version"}, 0, "quillon-obfuscator-server " + std::string(VERSION) + "\n", ""},
      {{"lwo", "--help"}, 0, "Clients disguise WireGuard", ""},
      {{}, 2, "", "Serve Quillon obfuscated WireGuard clients"},
      {listen_forward(51820) + std::vector<std::string>{"--threads", "0", "udp-over-tcp"}, 2, "",
       "error: invalid value '0' for '--threads <N>'"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    const auto result = run_server(c.args);
    EXPECT_EQ(result.status.code, c.status);
    EXPECT_TRUE(result.out.starts_with(c.out)) << result.out;
    // starts_with("") holds for any text, so the check above proves nothing for a stream expected
    // to be silent. Comparing emptiness is what catches stray output there.
    EXPECT_EQ(result.out.empty(), c.out.empty()) << result.out;
    EXPECT_TRUE(result.err.starts_with(c.err)) << result.err;
    EXPECT_EQ(result.err.empty(), c.err.empty()) << result.err;
    EXPECT_EQ(result.err.find("[INFO]"), std::string::npos) << result.err;
  }
}

// The test holds the port with a socket of its own for as long as the program runs, once for UDP
// and once for TCP. The error must name the transport that failed, and must come exactly once.
TEST(ServerStart, FailsWithStatusOneWhenAPortIsTaken) {
  Fd taken = udp_socket();
  const auto port = std::to_string(local_port(taken.get()));
  const auto udp = run_server({"--listen", "127.0.0.1:" + port, "--forward", "127.0.0.1:9", "lwo",
                               "--server-public-key", SERVER_KEY_BASE64, "--lwo-version", "v2"});
  EXPECT_EQ(udp.status.code, 1);
  EXPECT_EQ(udp.out, "");
  // Comparing the whole list of error lines, not searching for one, also fails if the error is
  // reported twice. The number 98 is Linux's EADDRINUSE.
  EXPECT_EQ(lines_with(udp.err, "error: "),
            std::vector<std::string>{"error: cannot listen on 127.0.0.1:" + port +
                                     "/udp: Address already in use (os error 98)"});

  TcpServer listener;
  const auto tcp_port = std::to_string(listener.port());
  const auto tcp =
      run_server({"--listen", "127.0.0.1:" + tcp_port, "--forward", "127.0.0.1:9", "udp-over-tcp"});
  EXPECT_EQ(tcp.status.code, 1);
  EXPECT_EQ(lines_with(tcp.err, "error: "),
            std::vector<std::string>{"error: cannot listen on 127.0.0.1:" + tcp_port +
                                     "/tcp: Address already in use (os error 98)"});
}

TEST(ServerStart, AnnouncesEveryListeningAddressOnceAllAreBound) {
  // Three threads but two addresses: the test expects one line for each address, not for each
  // thread, in the order of the --listen options.
  ServerProgram server({"--listen", "127.0.0.1:0", "--listen", "[::]:0", "--forward", "127.0.0.1:9",
                        "--threads", "3", "udp-over-tcp"},
                       {}, 2);
  ASSERT_EQ(server.lines().size(), 2u) << server.process().all_stderr();
  EXPECT_TRUE(server.lines()[0].starts_with("listening on 127.0.0.1:"));
  EXPECT_TRUE(server.lines()[0].ends_with("/tcp"));
  EXPECT_TRUE(server.lines()[1].starts_with("listening on [::]:"));
  ASSERT_NE(server.port(0), 0);
  ASSERT_NE(server.port(1), 0);
  // Both accept connections; the wildcard one over IPv4 too, whose client the log shows by its
  // IPv4 address.
  for (const auto port : {server.port(0), server.port(1)}) {
    // An IPv4 socket even for the port bound to [::], which reaches it only if that listening
    // socket is dual-stack.
    Fd connection(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const auto a = loopback(port);
    EXPECT_EQ(::connect(connection.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
    // Each attempt consumes at most one log line, so unrelated lines are passed over, such as the
    // close of the first connection, which ends with its loop round before the second is opened.
    EXPECT_TRUE(eventually([&] {
      const auto line = server.process().read_stderr_line(100ms);
      return line && line->starts_with("[INFO] Session opened for 127.0.0.1:") &&
             line->ends_with("/TCP");
    }));
  }
  EXPECT_EQ(server.stop(SIGTERM).code, 0);
}

// --- The client program in front of the server program ----------------------------------------

struct MethodCase {
  // Becomes the suffix of the test's name, where googletest accepts only letters, digits and
  // underscores; so "udp_over_tcp" here and "udp-over-tcp" in the arguments.
  const char* name;
  std::vector<std::string> server_args;
  std::vector<std::string> client_args;
};

// Both ends must be given matching settings. The WireGuard client's key is --client-public-key to
// the server program but --public-key to the client program, and v2 is set up here without it.
const MethodCase METHODS[] = {
    {"lwo_v1",
     {"lwo", "--server-public-key", SERVER_KEY_BASE64, "--client-public-key", CLIENT_KEY_BASE64},
     {"lwo", "--server-public-key", SERVER_KEY_BASE64, "--public-key", CLIENT_KEY_BASE64,
      "--lwo-version", "v1"}},
    {"lwo_v2",
     {"lwo", "--server-public-key", SERVER_KEY_BASE64, "--lwo-version", "v2"},
     {"lwo", "--server-public-key", SERVER_KEY_BASE64, "--lwo-version", "v2"}},
    {"udp_over_tcp", {"udp-over-tcp"}, {"udp-over-tcp"}},
};

class ClientToServer : public ::testing::TestWithParam<MethodCase> {};

// A datagram goes from wireguard_client through the client program and the server program to
// wireguard_server; the answer takes the same way back. The payload is compared at both ends, so
// the disguise between the programs has to be undone completely.
TEST_P(ClientToServer, CarriesWireguardBothWaysByteForByte) {
  Fd wireguard_server = udp_socket();
  // The forward socket is bound first because its port is part of the server's command line.
  ServerProgram server(listen_forward(local_port(wireguard_server.get())) + GetParam().server_args);
  ASSERT_NE(server.port(), 0) << server.process().all_stderr();
  Process client(std::vector<std::string>{program_path(), "--server", "127.0.0.1", "--port",
                                          std::to_string(server.port())} +
                 GetParam().client_args);
  const auto line = client.read_stdout_line(10s);
  ASSERT_TRUE(line.has_value());
  const auto client_port = parse_listening_line(*line);
  ASSERT_NE(client_port, 0);
  Fd wireguard_client = udp_socket();

  // The handshake: an initiation from the WireGuard client reaches the WireGuard server as it
  // was sent, and the response comes back as it was sent.
  const Bytes initiation = wireguard_message(1, 148, 0x10);
  send_to_port(wireguard_client.get(), client_port, initiation);
  const auto arrived = receive_with_sender(wireguard_server.get(), 5s);
  ASSERT_TRUE(arrived.has_value()) << server.process().all_stderr();
  EXPECT_EQ(arrived->bytes, initiation);
  const Bytes response = wireguard_message(2, 92, 0x20);
  // The sender's address is the server's socket for this session. The answer has to go there, not
  // to the listening port, to find its way back to this client.
  send_to_address(wireguard_server.get(), arrived->from, response);
  EXPECT_EQ(receive_datagram(wireguard_client.get(), 5s), response);

  // Transport data each way, in full-sized datagrams.
  for (int i = 0; i < 50; ++i) {
    // The last argument runs from 0x00 to 0x31 on the way out and from 0x80 to 0xB1 on the way
    // back, so no two datagrams of the loop are built alike. Each is awaited before the next is
    // sent, so a loss shows at its own index.
    const Bytes out = wireguard_message(4, 1440, static_cast<std::uint8_t>(i));
    send_to_port(wireguard_client.get(), client_port, out);
    const auto carried = receive_with_sender(wireguard_server.get(), 5s);
    ASSERT_TRUE(carried.has_value()) << "datagram " << i;
    ASSERT_EQ(carried->bytes, out) << "datagram " << i;
    const Bytes back = wireguard_message(4, 1440, static_cast<std::uint8_t>(0x80 + i));
    send_to_address(wireguard_server.get(), carried->from, back);
    ASSERT_EQ(receive_datagram(wireguard_client.get(), 5s), back) << "datagram " << i;
  }
  client.stop(SIGTERM);
  EXPECT_EQ(server.process().stop(SIGTERM).code, 0);
}

INSTANTIATE_TEST_SUITE_P(Methods, ClientToServer, testing::ValuesIn(METHODS),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Signals ----------------------------------------------------------------------------------

TEST(ServerSignals, LogsTheSummaryOnSigusr1AndAtTheEndOfSigterm) {
  Fd wireguard = udp_socket();
  ServerProgram server(listen_forward(local_port(wireguard.get())) +
                           std::vector<std::string>{"lwo", "--server-public-key", SERVER_KEY_BASE64,
                                                    "--lwo-version", "v2"},
                       {{"REDACT_LOGS=1"}, {}, false});
  ASSERT_NE(server.port(), 0);
  Fd client = udp_socket();
  send_to_port(client.get(), server.port(), v2_wire(wireguard_message(1, 148), 4, 0));
  // Three bytes are too short for any WireGuard message. They must raise "invalid input" to 1
  // without opening a second session, which the "1 sessions open" below confirms.
  send_to_port(client.get(), server.port(), Bytes{1, 2, 3});
  // This wait proves that the session exists before the first summary is asked for.
  ASSERT_TRUE(receive_with_sender(wireguard.get(), 5s).has_value());

  // A worker adds a batch to its counters after sending it: asked until the junk is counted.
  const std::string expected =
      "[INFO] Traffic: 1 sessions open; to WireGuard 1 datagrams, 148 bytes; to clients 0 "
      "datagrams, 0 bytes; dropped: invalid input 1, v2 reject 0, session cap 0, session open "
      "failed 0, key lookup failed 0, random source 0, send failure 0, WireGuard unreachable 0";
  std::string err;
  EXPECT_EQ(test::ask_for_line(server.process(), SIGUSR1, "[INFO] Traffic: ", expected, &err),
            expected);

  const auto status = server.process().stop(SIGTERM);
  EXPECT_EQ(status.code, 0);
  EXPECT_EQ(status.signal, 0);
  // Joins what was read while waiting for the summary with the rest up to the exit, so that the
  // counts below cover the log of the whole run.
  err += server.process().all_stderr();
  EXPECT_EQ(lines_with(err, "Session opened"),
            std::vector<std::string>{"[INFO] Session opened for [REDACTED]/UDP"});
  EXPECT_EQ(lines_with(err, "Session closed"),
            std::vector<std::string>{"[INFO] Session closed for [REDACTED]/UDP (shutdown): 1 "
                                     "datagrams, 148 bytes from the client; 0 datagrams, 0 bytes "
                                     "to the client"});
  // The final summary comes after the sessions are closed and so reports none open. The answers to
  // SIGUSR1 were given with the session open and do not match.
  EXPECT_EQ(lines_with(err, "Traffic: 0 sessions open").size(), 1u) << err;
}

// A WireGuard echo, and clients that keep traffic flowing through the server, bounded in count
// and time.
class Load {
 public:
  // The echo thread starts in the body, when all members are initialised, although echo_ is
  // declared after what it uses. The 20 ms receive limit bounds how long it takes to notice stop_,
  // and MSG_DONTWAIT keeps a full send buffer from holding it; an echo lost that way does not
  // matter.
  Load() {
    echo_ = std::thread([this] {
      while (!stop_) {
        if (const auto got = receive_with_sender(wireguard_.get(), 20ms)) {
          ::sendto(wireguard_.get(), got->bytes.data(), got->bytes.size(), MSG_DONTWAIT,
                   reinterpret_cast<const sockaddr*>(&got->from), sizeof got->from);
        }
      }
    });
  }
  // The flag is set before the joins, or they would wait for threads that do not know they should
  // end. sender_ is joinable only after start(). Both threads have ended before the members are
  // destroyed, so no socket is closed while one of them still uses it.
  ~Load() {
    stop_ = true;
    if (sender_.joinable()) sender_.join();
    echo_.join();
  }
  std::uint16_t wireguard_port() const { return local_port(wireguard_.get()); }
  std::vector<Fd>& clients() { return clients_; }

  // Call once, with the server already listening. clients_ is filled before the sender thread
  // starts and keeps its size afterwards, because that thread walks it without a lock while the
  // test may read it through clients().
  void start(std::uint16_t server_port, int clients, bool tcp) {
    const auto server = loopback(server_port);
    for (int i = 0; i < clients; ++i) {
      if (tcp) {
        Fd c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ::connect(c.get(), reinterpret_cast<const sockaddr*>(&server), sizeof server);
        clients_.push_back(std::move(c));
      } else {
        clients_.push_back(udp_socket());
      }
    }
    sender_ = std::thread([this, server, tcp] {
      const Bytes datagram = v2_wire(wireguard_message(4, 1024), 0, 0);
      const Bytes frame = frame_of(wireguard_message(4, 1024));
      const auto deadline = std::chrono::steady_clock::now() + 5s;
      // Three bounds: 20,000 rounds, which for 16 clients is 320,000 sends, 5 s, or stop_. The
      // sends do not wait, so a slow server cannot keep the thread from checking them.
      // MSG_NOSIGNAL is needed because the server closes its connections while this loop may still
      // be sending, and SIGPIPE would end the test program.
      for (int round = 0; round < 20000 && !stop_ && std::chrono::steady_clock::now() < deadline;
           ++round) {
        for (auto& c : clients_) {
          if (tcp) {
            ::send(c.get(), frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
          } else {
            ::sendto(c.get(), datagram.data(), datagram.size(), MSG_DONTWAIT,
                     reinterpret_cast<const sockaddr*>(&server), sizeof server);
          }
        }
      }
    });
  }

 private:
  Fd wireguard_ = udp_socket();
  std::vector<Fd> clients_;
  // Atomic because the destructor writes it while both threads read it.
  std::atomic<bool> stop_{false};
  std::thread echo_;
  std::thread sender_;
};

TEST(ServerSignals, EndsPromptlyOnSigtermUnderLoadAndReleasesItsSockets) {
  for (const bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "udp-over-tcp" : "lwo v2");
    // Declared before the server, so it is destroyed after it: echo and load are still running
    // while the server shuts down.
    Load load;
    std::vector<std::string> args =
        listen_forward(load.wireguard_port()) + std::vector<std::string>{"--threads", "2"};
    if (tcp) {
      args.push_back("udp-over-tcp");
    } else {
      args = args + std::vector<std::string>{"lwo", "--server-public-key", SERVER_KEY_BASE64,
                                             "--lwo-version", "v2"};
    }
    ServerProgram server(args);
    ASSERT_NE(server.port(), 0);
    load.start(server.port(), 16, tcp);
    // Every client has its session before the signal (a loaded machine may take a while to
    // open 16), and the load runs a little longer.
    int opened = 0;
    // Takes one log line per attempt and counts the openings among them. The count lives outside
    // the lambda so that the failure message can tell how many of the 16 came.
    EXPECT_TRUE(eventually([&] {
      const auto line = server.process().read_stderr_line(100ms);
      if (line && line->starts_with("[INFO] Session opened for ")) ++opened;
      return opened == 16;
    }, 10s)) << opened << " sessions opened";
    std::this_thread::sleep_for(200ms);

    const auto asked = std::chrono::steady_clock::now();
    ::kill(server.pid(), SIGTERM);
    // Waiting up to 3 s while accepting less than 2 s separates a server that ends late, which
    // fails the time check below, from one that does not end, which stops the test here.
    const auto status = server.process().wait(3s);
    ASSERT_TRUE(status.has_value()) << "still running 3 s after SIGTERM";
    EXPECT_EQ(status->code, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
    const std::string err = server.process().all_stderr();
    // One closing line for each of the 16 clients: a prompt end must not skip the orderly close of
    // sessions, even with traffic still coming in.
    EXPECT_EQ(lines_with(err, "Session closed").size(), 16u) << err;
    // Its sockets are gone: connections see their end, and the port can be bound again.
    if (tcp) {
      for (auto& c : load.clients()) EXPECT_TRUE(connection_closed(c.get(), 2s));
      Fd again(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      // The server closed its connections first, so they may linger in TIME_WAIT and make a plain
      // bind fail although the listener is gone. With SO_REUSEADDR Linux ignores those but still
      // refuses the port while a socket listens on it, which is the case to detect.
      const int one = 1;
      ::setsockopt(again.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      const auto a = loopback(server.port());
      EXPECT_EQ(::bind(again.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
    } else {
      // UDP has no TIME_WAIT, so the port has to be free as soon as the process has ended.
      EXPECT_TRUE(udp_port_free(server.port()));
    }
  }
}

// --- UDP offload ------------------------------------------------------------------------------

using Datagrams = std::vector<Bytes>;


// 4 MiB, room for the more than a thousand datagrams that the queue tests let pile up. Linux caps
// the request at net.core.rmem_max without an error, so the buffer obtained may be smaller.
constexpr int RECEIVE_BUFFER = 4 << 20;

// With coalescing the kernel may hand over a run of datagrams as one buffer, which makes segmented
// sending visible; without it they arrive one by one.
Fd receiver(bool coalescing) {
  Fd fd = udp_socket();
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &RECEIVE_BUFFER, sizeof RECEIVE_BUFFER);
  if (coalescing) coalesce(fd.get());
  return fd;
}

udp::endpoint endpoint_of(const sockaddr_in& address) {
  return {asio::ip::address_v4(ntohl(address.sin_addr.s_addr)), ntohs(address.sin_port)};
}

// Equal lengths let the result be sent as one segmented run. The fill is cut to a byte, so it
// wraps: starting at 0x10, datagram 240 has fill 0 again.
Datagrams transports(std::size_t count, std::size_t length, std::uint8_t fill) {
  Datagrams run;
  for (std::size_t i = 0; i < count; ++i) {
    run.push_back(wireguard_message(4, length, static_cast<std::uint8_t>(fill + i)));
  }
  return run;
}

// Serves both ways: as the input a v2 client sends, and as the exact bytes expected from the
// server for transport data.
Datagrams v2_wires(const Datagrams& plain) {
  Datagrams wire;
  for (const auto& datagram : plain) wire.push_back(v2_wire(datagram, 0, 0));
  return wire;
}

// The udp-over-tcp framing: a two-byte length, high byte first, then the datagram. 148 bytes give
// 00 94, 1,024 give 04 00. The length must fit 16 bits.
Bytes frame_of(const Bytes& datagram) {
  Bytes frame{static_cast<std::uint8_t>(datagram.size() >> 8),
              static_cast<std::uint8_t>(datagram.size() & 0xFF)};
  frame.insert(frame.end(), datagram.begin(), datagram.end());
  return frame;
}

// Reads `count` bytes from the stream `fd`, or what came within `timeout` of the last byte.
Bytes read_stream(int fd, std::size_t count, std::chrono::milliseconds timeout) {
  Bytes out;
  std::vector<std::uint8_t> buffer(65536);
  // The timeout starts anew with each read. A read may take more than is still missing, so surplus
  // bytes from the server end up in the result and fail the caller's comparison. End of stream and
  // errors both return what came so far.
  while (out.size() < count && wait_readable(fd, timeout)) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n <= 0) break;
    out.insert(out.end(), buffer.begin(), buffer.begin() + n);
  }
  return out;
}

// Holds process `pid` stopped (SIGSTOP) while it lives, so that what is sent to it meanwhile
// waits in its sockets' queues; SIGCONT when it ends.
class Stopped {
 public:
  // kill() returns before the process has necessarily stopped, so wait for settled() before
  // sending anything that must stay queued.
  explicit Stopped(int pid) : pid_(pid) { ::kill(pid_, SIGSTOP); }
  ~Stopped() { ::kill(pid_, SIGCONT); }
  // A copy would send SIGCONT when it is destroyed and wake the process while the original still
  // counts on it being stopped.
  Stopped(const Stopped&) = delete;
  Stopped& operator=(const Stopped&) = delete;
  // Whether the process has stopped: state T in /proc/PID/stat.
  bool settled() const {
    return eventually([this] {
      std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      // The file reads "PID (name) STATE ...", and the name may itself contain spaces and
      // parentheses. The state is therefore taken two characters after the last ')'. If the
      // process is gone the text is empty and the answer stays false.
      const auto end = text.rfind(')');
      return end != std::string::npos && end + 2 < text.size() && text[end + 2] == 'T';
    });
  }

 private:
  int pid_;
};

// segmentation and coalescing are the states expected of the server under env; lines is the exact
// set of log lines it must write about its switches.
struct SwitchCase {
  const char* name;
  std::vector<std::string> env;
  bool udp_over_tcp;
  bool segmentation;
  bool coalescing;
  std::vector<std::string> lines;
};

class ServerOffloadSwitches : public ::testing::TestWithParam<SwitchCase> {};

// Each switch turns its offload off on every UDP socket of the server and says so once; the
// listening lines stay as they are. Segmentation shows at a WireGuard that coalesces: runs from
// the server arrive whole only when the server sends them segmented.
TEST_P(ServerOffloadSwitches, TurnEachOffloadOffOnEverySocketAndSaySo) {
  if (const auto reason = lacks_offload()) GTEST_SKIP() << *reason;
  const auto& c = GetParam();
  Fd wireguard = receiver(true);
  const std::vector<std::string> method =
      c.udp_over_tcp ? std::vector<std::string>{"udp-over-tcp"}
                     : std::vector<std::string>{"lwo", "--server-public-key", SERVER_KEY_BASE64,
                                                "--lwo-version", "v2"};
  ServerProgram server(listen_forward(local_port(wireguard.get())) +
                           std::vector<std::string>{"--threads", "1"} + method,
                       {c.env, {"QUILLON_GSO", "QUILLON_GRO"}, false});
  ASSERT_NE(server.port(), 0) << server.process().all_stderr();
  EXPECT_EQ(server.lines().front().find("listening on 127.0.0.1:"), 0u);

  // A run of transport data opens a session and goes on to WireGuard.
  const Datagrams uploads = transports(16, 1000, 0x10);
  Fd client = udp_socket();
  Fd stream;
  if (c.udp_over_tcp) {
    // All 16 frames go out in a single send, 16 × 1,002 = 16,032 bytes, so that the server can
    // read many together and has a run to pass on; sent singly, they might give it nothing to
    // segment.
    stream = connect_to(server.port());
    Bytes frames;
    for (const auto& datagram : uploads) {
      const Bytes frame = frame_of(datagram);
      frames.insert(frames.end(), frame.begin(), frame.end());
    }
    ASSERT_EQ(::send(stream.get(), frames.data(), frames.size(), 0),
              static_cast<ssize_t>(frames.size()));
  } else {
    ASSERT_EQ(send_run(client.get(), loopback_endpoint(server.port()), v2_wires(uploads)), "");
  }
  const auto arrived = receive_datagrams(wireguard.get(), uploads.size(), 5s);
  EXPECT_EQ(arrived.datagrams, uploads);
  EXPECT_EQ(arrived.coalesced > 0, c.segmentation) << "runs sent segmented";

  // Every UDP socket of the server (the listening one under lwo, the session's) coalesces or not.
  if (const auto states =
          coalescing_of_udp_sockets(server.pid(), {wireguard.get(), client.get()})) {
    // Under udp-over-tcp the session's socket towards WireGuard is the one UDP socket; lwo adds
    // the listening one. So "lwo_gro_off" expects {0, 0} and "udp_over_tcp_default" expects {1}.
    EXPECT_EQ(*states, std::vector<int>(c.udp_over_tcp ? 1 : 2, c.coalescing ? 1 : 0));
  }
  server.stop(SIGTERM);
  // "QUILLON_G" matches both switches, so the default cases, with an empty list, also prove that
  // nothing is logged when neither is set.
  EXPECT_EQ(lines_with(server.stderr_text(), "QUILLON_G"), c.lines) << server.stderr_text();
}

// The three flags are method, segmentation and coalescing. "lwo_gso_off" reads false, false, true:
// lwo, runs no longer sent segmented, coalescing untouched. The switches must not affect each
// other.
const SwitchCase SWITCHES[] = {
    {"lwo_default", {}, false, true, true, {}},
    {"lwo_gso_off",
     {"QUILLON_GSO=0"},
     false,
     false,
     true,
     {"[INFO] QUILLON_GSO=0: UDP segmentation offload is off"}},
    {"lwo_gro_off",
     {"QUILLON_GRO=0"},
     false,
     true,
     false,
     {"[INFO] QUILLON_GRO=0: UDP receive coalescing is off"}},
    {"udp_over_tcp_default", {}, true, true, true, {}},
    {"udp_over_tcp_both_off",
     {"QUILLON_GSO=0", "QUILLON_GRO=0"},
     true,
     false,
     false,
     {"[INFO] QUILLON_GSO=0: UDP segmentation offload is off",
      "[INFO] QUILLON_GRO=0: UDP receive coalescing is off"}},
};

INSTANTIATE_TEST_SUITE_P(Cases, ServerOffloadSwitches, testing::ValuesIn(SWITCHES),
                         [](const auto& info) { return std::string(info.param.name); });

// 20 coalesced runs of 64 datagrams queued while the server is stopped make one receive of 1,280
// datagrams (after the plain datagram before, its batch asks for a whole batch of messages):
// more than a send batch holds, and more than a byte can number. Every one arrives, in order.
constexpr std::size_t RUNS = 20;
constexpr std::size_t RUN_LENGTH = 64;
// Keeps the test meaningful when the batch constants change: the runs must fit the messages of one
// receive, yet hold more datagrams than one send batch. Otherwise the build fails, instead of the
// test passing without reaching the case.
static_assert(RUNS <= net::BATCH_SIZE && RUNS * RUN_LENGTH > net::SEND_BATCH_CAPACITY);

TEST(ServerOffloadQueues, OneReceiveOfMoreDatagramsThanASendBatchUnderLwoArrivesWholeEachWay) {
  if (const auto reason = lacks_offload()) GTEST_SKIP() << *reason;
  Fd wireguard = receiver(false);
  Fd client = receiver(false);
  ServerProgram server(listen_forward(local_port(wireguard.get())) +
                       std::vector<std::string>{"--threads", "1", "lwo", "--server-public-key",
                                                SERVER_KEY_BASE64, "--lwo-version", "v2"});
  ASSERT_NE(server.port(), 0) << server.process().all_stderr();
  // Opens the session before the server is stopped. Its sender address is needed below, as
  // downloads have to be queued at the session's own socket.
  send_to_port(client.get(), server.port(), v2_wire(wireguard_message(1, 148), 4, 0));
  const auto opened = receive_with_sender(wireguard.get(), 5s);
  ASSERT_TRUE(opened.has_value()) << server.process().all_stderr();

  Datagrams uploads;
  Datagrams downloads;
  {
    // The inner scope sets the order: everything is queued while the server stands still, and the
    // closing brace lets it run on. The receives must come after that, or they would wait for a
    // stopped process.
    Stopped stopped(server.pid());
    ASSERT_TRUE(stopped.settled());
    for (std::size_t r = 0; r < RUNS; ++r) {
      // The start value is r × 64 cut to a byte, so the fills run on from one run to the next and
      // repeat after four runs: run 4 starts at 256, which is 0 again. Uploads are 64 bytes and
      // downloads 80, so the two directions cannot be confused.
      const auto up = transports(RUN_LENGTH, 64, static_cast<std::uint8_t>(r * RUN_LENGTH));
      ASSERT_EQ(send_run(client.get(), loopback_endpoint(server.port()), v2_wires(up)), "");
      uploads.insert(uploads.end(), up.begin(), up.end());
      const auto down = transports(RUN_LENGTH, 80, static_cast<std::uint8_t>(r * RUN_LENGTH));
      ASSERT_EQ(send_run(wireguard.get(), endpoint_of(opened->from), down), "");
      downloads.insert(downloads.end(), down.begin(), down.end());
    }
  }
  EXPECT_EQ(receive_datagrams(wireguard.get(), uploads.size(), 5s).datagrams, uploads);
  EXPECT_EQ(receive_datagrams(client.get(), downloads.size(), 5s).datagrams, v2_wires(downloads));
  const auto status = server.stop(SIGTERM);
  // The signal is part of the message because a batch overrun would more likely end the server by
  // a crash than by an exit status.
  EXPECT_EQ(status.code, 0) << "signal " << status.signal << "; " << server.stderr_text();
}

// Only the way to the client is tested: uploads arrive as a TCP stream, so the server has no queue
// of coalesced datagrams in that direction.
TEST(ServerOffloadQueues, OneReceiveOfMoreDatagramsThanASendBatchUnderUdpOverTcpArrivesWhole) {
  if (const auto reason = lacks_offload()) GTEST_SKIP() << *reason;
  Fd wireguard = receiver(false);
  ServerProgram server(listen_forward(local_port(wireguard.get())) +
                       std::vector<std::string>{"--threads", "1", "udp-over-tcp"});
  ASSERT_NE(server.port(), 0) << server.process().all_stderr();
  Fd stream = connect_to(server.port(), RECEIVE_BUFFER);
  const Bytes opening = frame_of(wireguard_message(1, 148));
  ASSERT_EQ(::send(stream.get(), opening.data(), opening.size(), 0),
            static_cast<ssize_t>(opening.size()));
  const auto opened = receive_with_sender(wireguard.get(), 5s);
  ASSERT_TRUE(opened.has_value()) << server.process().all_stderr();
  // A plain answer first, so that the session's next receive asks for a whole batch.
  const Bytes answer = wireguard_message(2, 92);
  ASSERT_EQ(::sendto(wireguard.get(), answer.data(), answer.size(), 0,
                     reinterpret_cast<const sockaddr*>(&opened->from), sizeof opened->from),
            static_cast<ssize_t>(answer.size()));
  // 92 bytes and the two of the length. Reading the answer here shows that the server has finished
  // with that datagram before it is stopped, and leaves the stream empty for the comparison below.
  ASSERT_EQ(read_stream(stream.get(), answer.size() + 2, 5s), frame_of(answer));

  Bytes expected;
  {
    Stopped stopped(server.pid());
    ASSERT_TRUE(stopped.settled());
    for (std::size_t r = 0; r < RUNS; ++r) {
      const auto down = transports(RUN_LENGTH, 80, static_cast<std::uint8_t>(r * RUN_LENGTH));
      ASSERT_EQ(send_run(wireguard.get(), endpoint_of(opened->from), down), "");
      for (const auto& datagram : down) {
        const Bytes frame = frame_of(datagram);
        expected.insert(expected.end(), frame.begin(), frame.end());
      }
    }
  }
  // 1,280 datagrams of 80 bytes, each with its length, make 104,960 bytes. Comparing the stream as
  // a whole checks order and framing together: one lost or split frame would shift all that
  // follows.
  EXPECT_EQ(read_stream(stream.get(), expected.size(), 5s), expected);
  EXPECT_EQ(server.stop(SIGTERM).code, 0);
}

}  // namespace
}  // namespace quillon::test::server_side
