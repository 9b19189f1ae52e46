// SPDX-License-Identifier: MIT
// The C interface used wrongly or at the edges: every misuse gives a status code and a message,
// never a crash; and what the interface promises about sizes, callbacks and run's outcome.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <quillon/obfuscator.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr const char* SERVER_KEY = "EBESExQVFhcYGRobHB0eHyAhIiMkJSYnKCkqKywtLi8=";
constexpr const char* CLIENT_KEY = "YGFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3eHl6e3x9fn8=";

// Accepted by create as it stands, so a test that changes one member sees the effect of that
// member alone. Tests that keep server port 9 send no datagram, so nothing has to listen there.
quillon_config lwo_config() {
  // Members not set below are zero or null. With lwo_version left at zero the library uses LWO v1,
  // as the log test expects.
  quillon_config config{};
  config.size = sizeof config;
  config.method = QUILLON_METHOD_LWO;
  config.server_address = "127.0.0.1";
  config.server_port = 9;
  config.server_public_key = SERVER_KEY;
  config.public_key = CLIENT_KEY;
  return config;
}

// The handle is not released by this type; the test that receives one destroys it.
struct Created {
  quillon_status status;
  quillon_obfuscator* obfuscator;
  std::string error;
};

Created create(const quillon_config& config) {
  // The buffer is filled with 'x' and not with zeros, so a text that ends properly was ended by
  // the library.
  Created created{QUILLON_ERROR_INTERNAL, nullptr, std::string(512, 'x')};
  created.status = quillon_obfuscator_create(&config, &created.obfuscator, created.error.data(),
                                             created.error.size());
  // Cuts the string at the NUL that the library wrote. Had it written none, all 512 'x' would
  // remain and show up in the comparisons; on success an empty text is left.
  created.error.resize(std::strlen(created.error.c_str()));
  return created;
}

bool descriptor_is_open(int fd) {
  // EBADF is the answer for a number that is no open descriptor; other outcomes count as open.
  // Numbers are reused, so a test must ask before the process opens anything else, or it may see a
  // different descriptor under the old number.
  return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

TEST(CApi, NullPointersGiveInvalidArgumentAndNoCrash) {
  char error[128] = "untouched";
  // An address that is not null, so that the null found below must have been written by create
  // when it failed. It is never dereferenced.
  quillon_obfuscator* obfuscator = reinterpret_cast<quillon_obfuscator*>(0x1);
  EXPECT_EQ(quillon_obfuscator_create(nullptr, &obfuscator, error, sizeof error),
            QUILLON_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(obfuscator, nullptr);
  EXPECT_STREQ(error, "config is NULL");

  const quillon_config config = lwo_config();
  EXPECT_EQ(quillon_obfuscator_create(&config, nullptr, error, sizeof error),
            QUILLON_ERROR_INVALID_ARGUMENT);
  EXPECT_STREQ(error, "the obfuscator out-pointer is NULL");
  // No error buffer, or one of size 0: nothing is written.
  EXPECT_EQ(quillon_obfuscator_create(nullptr, &obfuscator, nullptr, 64),
            QUILLON_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(quillon_obfuscator_create(nullptr, &obfuscator, error, 0),
            QUILLON_ERROR_INVALID_ARGUMENT);

  // These getters return no status; 0 and -1 stand for failure because neither can be a bound port
  // or an open descriptor.
  EXPECT_EQ(quillon_obfuscator_local_port(nullptr), 0);
  EXPECT_EQ(quillon_obfuscator_server_fd_ipv4(nullptr), -1);
  EXPECT_EQ(quillon_obfuscator_server_fd_ipv6(nullptr), -1);
  EXPECT_EQ(quillon_obfuscator_run(nullptr), QUILLON_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(quillon_obfuscator_stop(nullptr), QUILLON_ERROR_INVALID_ARGUMENT);
  // Destroying null succeeds and does nothing, so a test may destroy the handle of a failed create
  // without asking first, as the next test does.
  EXPECT_EQ(quillon_obfuscator_destroy(nullptr), QUILLON_OK);
  quillon_stats stats{};
  // With the size filled in, the null handle is the one thing wrong with the call.
  stats.size = sizeof stats;
  EXPECT_EQ(quillon_obfuscator_stats(nullptr, &stats), QUILLON_ERROR_INVALID_ARGUMENT);
  auto created = create(lwo_config());
  ASSERT_EQ(created.status, QUILLON_OK) << created.error;
  EXPECT_EQ(quillon_obfuscator_stats(created.obfuscator, nullptr), QUILLON_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(quillon_obfuscator_destroy(created.obfuscator), QUILLON_OK);
}

// A caller compiled against another layout of quillon_config: an older, smaller one is refused
// while no such layout exists; a newer, larger one is taken as long as the members this library
// does not know are zero.
TEST(CApi, ConfigSizeMustNameAKnownLayout) {
  // Plays the part of a later header, whose configuration has one member more at its end.
  struct Larger {
    quillon_config config;
    std::uint64_t newer_member;
  };
  struct Case {
    std::size_t size;
    std::uint64_t newer_member;
    quillon_status expected;
    // A part of the expected message, looked for anywhere in it.
    const char* error;
  };
  // The first two rows lie below the known layout, the second by a single byte. The last two have
  // the same larger size and differ only in the extra member: 0 is taken, 7 is refused.
  const Case cases[] = {
      {0, 0, QUILLON_ERROR_SIZE, "quillon_config.size is 0, less than the"},
      {sizeof(quillon_config) - 1, 0, QUILLON_ERROR_SIZE, "less than the"},
      {sizeof(Larger), 0, QUILLON_OK, ""},
      {sizeof(Larger), 7, QUILLON_ERROR_SIZE, "members beyond the"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    // Zeroed first: where quillon_config's size is not a multiple of 8 (32-bit systems), padding
    // lies between it and the newer member, and the library reads those bytes as members too.
    Larger larger;
    std::memset(&larger, 0, sizeof larger);
    larger.config = lwo_config();
    larger.newer_member = c.newer_member;
    // Set last, because the assignment from lwo_config has just written that layout's own size.
    larger.config.size = c.size;
    // Only the inner member is passed, but its size tells the library to look as far as the end of
    // `larger`, the newer member included.
    auto created = create(larger.config);
    EXPECT_EQ(created.status, c.expected);
    // The empty text of the successful row is found in every string, so this check has no say
    // there.
    EXPECT_NE(created.error.find(c.error), std::string::npos) << created.error;
    EXPECT_EQ(created.obfuscator == nullptr, c.expected != QUILLON_OK);
    // Serves both outcomes: the handle is null where creation was refused.
    EXPECT_EQ(quillon_obfuscator_destroy(created.obfuscator), QUILLON_OK);
  }
}

TEST(CApi, WrongConfigValuesAreRefusedWithTheirReason) {
  struct Case {
    const char* name;
    // The lambdas in the table capture nothing and so convert to this plain function pointer.
    void (*change)(quillon_config&);
    quillon_status expected;
    const char* error;
  };
  // Numbers outside an enumeration give INVALID_ARGUMENT, unusable addresses, ports and keys
  // INVALID_CONFIG. In "not a key" the first character that Base64 does not know is the space,
  // ASCII 32, at offset 3. "AAAA" is four characters of 6 bits, 24 bits in all, hence "got 3"
  // bytes.
  const Case cases[] = {
      {"unknown method", [](quillon_config& c) { c.method = 9; }, QUILLON_ERROR_INVALID_ARGUMENT,
       "unknown obfuscation method 9"},
      {"method not built", [](quillon_config& c) { c.method = QUILLON_METHOD_MASQUE; },
       QUILLON_ERROR_NOT_IMPLEMENTED, "obfuscation method not implemented: Masque"},
      {"no obfuscation", [](quillon_config& c) { c.method = QUILLON_METHOD_NONE; },
       QUILLON_ERROR_NOT_IMPLEMENTED, "obfuscation method not implemented: NoObfuscation"},
      {"unknown LWO version", [](quillon_config& c) { c.lwo_version = 3; },
       QUILLON_ERROR_INVALID_ARGUMENT, "unknown LWO version 3"},
      {"unknown flag", [](quillon_config& c) { c.flags = 0x6; }, QUILLON_ERROR_INVALID_ARGUMENT,
       "unknown config flags 0x6"},
      {"no server address", [](quillon_config& c) { c.server_address = nullptr; },
       QUILLON_ERROR_INVALID_CONFIG, "the server address is missing"},
      {"host name", [](quillon_config& c) { c.server_address = "vpn.example"; },
       QUILLON_ERROR_INVALID_CONFIG, "invalid server address 'vpn.example'"},
      {"server port 0", [](quillon_config& c) { c.server_port = 0; }, QUILLON_ERROR_INVALID_CONFIG,
       "server port cannot be 0"},
      {"key not Base64", [](quillon_config& c) { c.server_public_key = "not a key"; },
       QUILLON_ERROR_INVALID_CONFIG,
       "invalid server public key: invalid base64 key: Invalid symbol 32, offset 3."},
      {"key too short", [](quillon_config& c) { c.public_key = "AAAA"; },
       QUILLON_ERROR_INVALID_CONFIG, "invalid public key: WireGuard key must be 32 bytes, got 3"},
      {"no server key", [](quillon_config& c) { c.server_public_key = nullptr; },
       QUILLON_ERROR_INVALID_CONFIG, "LWO requires the WireGuard server public key"},
      {"v1 without the client key", [](quillon_config& c) { c.public_key = nullptr; },
       QUILLON_ERROR_INVALID_CONFIG, "LWO v1 requires the WireGuard public key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new configuration for each case, so that the changes do not add up.
    quillon_config config = lwo_config();
    c.change(config);
    auto created = create(config);
    EXPECT_EQ(created.status, c.expected) << quillon_status_text(created.status);
    // rfind with position 0 can match only at the start: the message must begin with the expected
    // text.
    EXPECT_EQ(created.error.rfind(c.error, 0), 0u) << created.error;
    EXPECT_EQ(created.obfuscator, nullptr);
  }
}

TEST(CApi, ErrorTextIsCutToTheBufferAtAWholeCharacter) {
  quillon_config config = lwo_config();
  config.server_address = "\xC3\xA9t\xC3\xA9";  // "été": the cut must not split an "é"
  char error[64];
  quillon_obfuscator* obfuscator = nullptr;
  const std::string full = "invalid server address '\xC3\xA9t\xC3\xA9'";
  // 24 bytes of "invalid server address '" then the two bytes of "é": a buffer of 26 has room
  // for 25 bytes and the NUL, so the "é" does not fit and is left out whole.
  const std::size_t prefix = full.find('\xC3');
  EXPECT_EQ(quillon_obfuscator_create(&config, &obfuscator, error, prefix + 2),
            QUILLON_ERROR_INVALID_CONFIG);
  // The comparison ends at the first NUL in the buffer, so it shows both that the 24 bytes are
  // there and that no half of the "é" follows them.
  EXPECT_EQ(std::string(error), full.substr(0, prefix));
  // One byte has room for the NUL alone; the status still tells what was wrong.
  EXPECT_EQ(quillon_obfuscator_create(&config, &obfuscator, error, 1),
            QUILLON_ERROR_INVALID_CONFIG);
  EXPECT_STREQ(error, "");
}

// Each status has its own text; a value outside the enumeration has a text too.
TEST(CApi, StatusTextsAreDistinctAndTotal) {
  std::vector<std::string> texts;
  // Relies on the statuses being consecutive, from QUILLON_OK as the first to
  // QUILLON_ERROR_INTERNAL as the last. One added outside this range would not be checked.
  for (int status = QUILLON_OK; status <= QUILLON_ERROR_INTERNAL; ++status) {
    const std::string text = quillon_status_text(static_cast<quillon_status>(status));
    EXPECT_NE(text, "unknown status") << status;
    // Compared with the texts gathered so far, which covers each pair once.
    EXPECT_EQ(std::count(texts.begin(), texts.end(), text), 0) << text;
    texts.push_back(text);
  }
  EXPECT_STREQ(quillon_status_text(static_cast<quillon_status>(-1)), "unknown status");
  EXPECT_STREQ(quillon_version(), QUILLON_EXPECTED_VERSION);
}

// run blocks its caller, so it gets a thread. The future's destructor waits for that thread too: a
// run has to be stopped, or to end by itself, before the future goes out of scope.
std::future<quillon_status> run_async(quillon_obfuscator* obfuscator) {
  // Without launch::async the library may put the call off until get, and wait_for in outcome_of
  // would then never report it ready.
  return std::async(std::launch::async,
                    [obfuscator] { return quillon_obfuscator_run(obfuscator); });
}

// run's outcome; a run that does not end in time is stopped, so that the test fails instead of
// hanging.
quillon_status outcome_of(std::future<quillon_status>& run, quillon_obfuscator* obfuscator) {
  if (run.wait_for(5s) != std::future_status::ready) {
    ADD_FAILURE() << "run did not end in time";
    quillon_obfuscator_stop(obfuscator);
  }
  // get hands out the result once and leaves the future without one, so outcome_of is called once
  // for each run.
  return run.get();
}

void send_to_local_port(std::uint16_t port) {
  asio::io_context io;
  // Port 0 lets the system choose the client's port. The socket closes on return, so this helper
  // suits only tests that expect nothing back.
  asio::ip::udp::socket client(io, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
  // The array includes its NUL, so 6 bytes are sent.
  const char datagram[] = "first";
  client.send_to(asio::buffer(datagram), {asio::ip::address_v4::loopback(), port});
}

TEST(CApi, StopBeforeRunAndStopTwiceEndTheRunAtItsFirstCheck) {
  auto created = create(lwo_config());
  ASSERT_EQ(created.status, QUILLON_OK) << created.error;
  // A stop that comes before run is kept in the object, and the run below ends with QUILLON_OK as
  // if it had been stopped on the way.
  EXPECT_EQ(quillon_obfuscator_stop(created.obfuscator), QUILLON_OK);
  EXPECT_EQ(quillon_obfuscator_stop(created.obfuscator), QUILLON_OK);
  auto run = run_async(created.obfuscator);
  EXPECT_EQ(outcome_of(run, created.obfuscator), QUILLON_OK);
  EXPECT_EQ(quillon_obfuscator_stop(created.obfuscator), QUILLON_OK);
  EXPECT_EQ(quillon_obfuscator_run(created.obfuscator), QUILLON_ERROR_STATE);
  EXPECT_EQ(quillon_obfuscator_destroy(created.obfuscator), QUILLON_OK);
}

// Proof that run is relaying: a datagram from a local client reaches the server.
void relay_one_datagram(quillon_obfuscator* obfuscator, asio::ip::udp::socket& server) {
  send_to_local_port(quillon_obfuscator_local_port(obfuscator));
  server.non_blocking(false);
  const timeval timeout{5, 0};
  ::setsockopt(server.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  char datagram[64];
  std::error_code error;
  // Only the arrival counts. The relay disguises the datagram, so its bytes are not compared with
  // those the client sent.
  server.receive(asio::buffer(datagram), 0, error);
  // ASSERT returns from this helper only, and the calling test goes on.
  ASSERT_FALSE(error) << error.message();
}

TEST(CApi, DestroyIsRefusedWhileRunningAndClosesTheSocketsOtherwise) {
  asio::io_context io;
  asio::ip::udp::socket server(io, {asio::ip::address_v4::loopback(), 0});
  quillon_config config = lwo_config();
  // The server's port was chosen by the system, so it has to be read back and put into the
  // configuration before creation.
  config.server_port = server.local_endpoint().port();
  auto created = create(config);
  ASSERT_EQ(created.status, QUILLON_OK) << created.error;
  // Read while the socket is open, since the end of the run closes it.
  const int fd = quillon_obfuscator_server_fd_ipv4(created.obfuscator);
  auto run = run_async(created.obfuscator);
  // run_async returns before run need have begun. Only a relayed datagram proves that it has;
  // without this step destroy might come first and succeed, taking the object away from the thread
  // about to use it.
  relay_one_datagram(created.obfuscator, server);
  // Both a destroy and a second run are refused, and neither disturbs the run: it still ends with
  // QUILLON_OK after the stop.
  EXPECT_EQ(quillon_obfuscator_destroy(created.obfuscator), QUILLON_ERROR_STATE);
  EXPECT_EQ(quillon_obfuscator_run(created.obfuscator), QUILLON_ERROR_STATE);
  EXPECT_EQ(quillon_obfuscator_stop(created.obfuscator), QUILLON_OK);
  EXPECT_EQ(outcome_of(run, created.obfuscator), QUILLON_OK);
  // Checked before destroy: the end of the run has already closed the socket.
  EXPECT_FALSE(descriptor_is_open(fd));
  EXPECT_EQ(quillon_obfuscator_destroy(created.obfuscator), QUILLON_OK);

  // Never run: destroy closes the sockets itself.
  auto idle = create(lwo_config());
  ASSERT_EQ(idle.status, QUILLON_OK) << idle.error;
  const int idle_fd = quillon_obfuscator_server_fd_ipv4(idle.obfuscator);
  EXPECT_TRUE(descriptor_is_open(idle_fd));
  EXPECT_EQ(quillon_obfuscator_destroy(idle.obfuscator), QUILLON_OK);
  // Nothing is opened between destroy and this check, so the number cannot belong to a new
  // descriptor.
  EXPECT_FALSE(descriptor_is_open(idle_fd));
}

// Counts its calls through the context pointer, which shows that the context arrives unchanged.
// The odd return value is looked for in the error message later.
int refuse(int, void* context) {
  ++*static_cast<int*>(context);
  return -13;
}

// Under both methods: the UDP socket of lwo, the TCP socket of udp-over-tcp before it has
// connected. Nothing is ever sent or connected from a refused socket.
TEST(CApi, ARefusedServerSocketFailsCreationAndIsClosed) {
  for (const std::uint32_t method : {QUILLON_METHOD_LWO, QUILLON_METHOD_UDP_OVER_TCP}) {
    SCOPED_TRACE(method);
    asio::io_context io;
    // The listener serves both rounds: under udp-over-tcp it would take a connection made in spite
    // of the refusal, under lwo it merely provides a port number. The accept check at the end
    // means something only for the former.
    asio::ip::tcp::acceptor server(io, {asio::ip::address_v4::loopback(), 0});
    // Declared inside the loop, so each method is counted from 0.
    int calls = 0;
    quillon_config config = lwo_config();
    config.method = method;
    config.server_port = server.local_endpoint().port();
    config.socket_callback = refuse;
    config.socket_context = &calls;
    auto created = create(config);
    EXPECT_EQ(created.status, QUILLON_ERROR_SOCKET_CALLBACK);
    EXPECT_EQ(created.obfuscator, nullptr);
    EXPECT_EQ(calls, 1);
    EXPECT_NE(created.error.find("the socket callback refused the socket toward the server"),
              std::string::npos)
        << created.error;
    EXPECT_NE(created.error.find("it returned -13"), std::string::npos) << created.error;
    // The descriptor named in the message is closed again.
    const auto at = created.error.find("descriptor ");
    ASSERT_NE(at, std::string::npos);
    // "descriptor " has 11 characters, so the number starts at `at` + 11, and stoi stops at the
    // first character that is not a digit.
    EXPECT_FALSE(descriptor_is_open(std::stoi(created.error.substr(at + 11))));
    // The kernel completes a connection before anyone accepts it, so one that was made would be
    // waiting here. In non-blocking mode an empty queue answers at once with would_block.
    server.non_blocking(true);
    std::error_code no_connection;
    server.accept(no_connection);
    EXPECT_EQ(no_connection, asio::error::would_block) << "the refused socket connected";
  }
}

// The starting values differ from what the test expects (one call, a real descriptor, SOCK_STREAM,
// ENOTCONN), so a callback that was never called cannot pass for a good one.
struct TcpSocketSeen {
  int calls = 0;
  int fd = -1;
  int type = 0;
  int peer_error = 0;
};

int inspect_tcp(int fd, void* context) {
  auto& seen = *static_cast<TcpSocketSeen*>(context);
  ++seen.calls;
  seen.fd = fd;
  socklen_t length = sizeof seen.type;
  ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &seen.type, &length);
  sockaddr_storage peer{};
  socklen_t peer_length = sizeof peer;
  // On a TCP socket that has not connected, getpeername fails with ENOTCONN; 0 would mean that the
  // connection was already there.
  seen.peer_error =
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) == 0 ? 0 : errno;
  // Zero accepts the socket and lets creation go on, unlike the value that `refuse` returns.
  return 0;
}

// Sets no keys, which this method does without. `seen` is kept as a plain pointer in the
// configuration and must live as long as the callback may be called.
quillon_config udp_over_tcp_config(std::uint16_t server_port, TcpSocketSeen* seen) {
  quillon_config config{};
  config.size = sizeof config;
  config.method = QUILLON_METHOD_UDP_OVER_TCP;
  config.server_address = "127.0.0.1";
  config.server_port = server_port;
  config.socket_callback = inspect_tcp;
  config.socket_context = seen;
  return config;
}

// Under udp-over-tcp the socket toward the server is the TCP socket, offered before it
// connects. run then tells a connection that ended from one that could not be made.
TEST(CApi, UdpOverTcpOffersItsTcpSocketBeforeConnectingAndRunSaysHowItEnded) {
  asio::io_context io;
  asio::ip::tcp::acceptor server(io, {asio::ip::address_v4::loopback(), 0});
  TcpSocketSeen seen;
  auto created = create(udp_over_tcp_config(server.local_endpoint().port(), &seen));
  ASSERT_EQ(created.status, QUILLON_OK) << created.error;
  EXPECT_EQ(seen.calls, 1);
  // The socket shown to the callback is the one that the getter names, not a temporary one.
  EXPECT_EQ(seen.fd, quillon_obfuscator_server_fd_ipv4(created.obfuscator));
  EXPECT_EQ(seen.type, SOCK_STREAM);
  EXPECT_EQ(seen.peer_error, ENOTCONN);

  // The server takes the connection and closes it: the relay ends by itself.
  auto run = run_async(created.obfuscator);
  // The datagram gives the run a client to relay for; the accept that follows blocks until the
  // relay has connected.
  send_to_local_port(quillon_obfuscator_local_port(created.obfuscator));
  server.accept().close();
  // QUILLON_ENDED tells this end from a run that was stopped, which returns QUILLON_OK.
  EXPECT_EQ(outcome_of(run, created.obfuscator), QUILLON_ENDED);
  EXPECT_EQ(quillon_obfuscator_destroy(created.obfuscator), QUILLON_OK);

  // Nobody listens any more: the connection cannot be made.
  const auto closed_port = server.local_endpoint().port();
  server.close();
  TcpSocketSeen refused_seen;
  // Creation succeeds although nobody listens, because the connection is attempted in run and not
  // here. That is why the failure shows up as run's outcome.
  auto refused = create(udp_over_tcp_config(closed_port, &refused_seen));
  ASSERT_EQ(refused.status, QUILLON_OK) << refused.error;
  auto refused_run = run_async(refused.obfuscator);
  send_to_local_port(quillon_obfuscator_local_port(refused.obfuscator));
  EXPECT_EQ(outcome_of(refused_run, refused.obfuscator), QUILLON_ERROR_CONNECT);
  EXPECT_EQ(quillon_obfuscator_destroy(refused.obfuscator), QUILLON_OK);
}

// Another thread reads the counters all the while run relays: each figure only grows, and once
// run has returned they are exact.
TEST(CApi, StatsReadFromAnotherThreadWhileRunRelaysGrowAndEndExact) {
  asio::io_context io;
  asio::ip::udp::socket server(io, {asio::ip::address_v4::loopback(), 0});
  const timeval timeout{5, 0};
  ::setsockopt(server.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  quillon_config config = lwo_config();
  config.server_port = server.local_endpoint().port();
  auto created = create(config);
  ASSERT_EQ(created.status, QUILLON_OK) << created.error;
  auto run = run_async(created.obfuscator);

  // Keeps the reader going until run has returned, so that its reads also cover the end of the
  // run.
  std::atomic<bool> relayed{false};
  auto reader = std::async(std::launch::async, [&] {
    quillon_stats last{};
    std::size_t reads = 0;
    bool grew_only = true;
    while (!relayed.load()) {
      quillon_stats now{};
      // The size has to be set for each read, since `now` is a new object every time.
      now.size = sizeof now;
      if (quillon_obfuscator_stats(created.obfuscator, &now) != QUILLON_OK)
        return std::string("a read failed");
      // Compared with the previous read. Only the figures toward the server are followed, because
      // the traffic in this test goes one way.
      grew_only = grew_only && now.datagrams_to_server >= last.datagrams_to_server &&
                  now.bytes_to_server >= last.bytes_to_server;
      last = now;
      ++reads;
    }
    return grew_only ? ""
                     : std::string("a figure went down after ") + std::to_string(reads) + " reads";
  });

  // Bursts of 50 datagrams of 100 bytes, each burst received whole before the next: nothing is
  // lost on the way.
  constexpr std::size_t BURSTS = 20;
  constexpr std::size_t BURST = 50;
  asio::ip::udp::socket client(io, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
  const asio::ip::udp::endpoint local(asio::ip::address_v4::loopback(),
                                      quillon_obfuscator_local_port(created.obfuscator));
  std::array<std::uint8_t, 100> datagram{};
  datagram[0] = 4;  // transport data
  std::size_t received = 0;
  for (std::size_t burst = 0; burst < BURSTS; ++burst) {
    // At most 50 datagrams, 5000 bytes of payload, are under way at a time. Sending all 1000 at
    // once could overflow a socket buffer, and UDP would drop the excess without a word.
    for (std::size_t i = 0; i < BURST; ++i) client.send_to(asio::buffer(datagram), local);
    for (std::size_t i = 0; i < BURST; ++i) {
      // Larger than the 100 bytes expected, so a longer datagram shows its real length and is not
      // cut to one that looks right.
      std::array<std::uint8_t, 256> wire;
      std::error_code error;
      // The disguised datagram must have the length of the one the client sent. The break leaves
      // only this burst's loop; the total below then falls short and fails the test.
      if (server.receive(asio::buffer(wire), 0, error) != datagram.size() || error) break;
      ++received;
    }
  }
  EXPECT_EQ(received, BURSTS * BURST);
  EXPECT_EQ(quillon_obfuscator_stop(created.obfuscator), QUILLON_OK);
  EXPECT_EQ(outcome_of(run, created.obfuscator), QUILLON_OK);
  // The reader loops until this is set. The checks since it was started are EXPECT and not ASSERT,
  // so none of them returns early and leaves the reader's future waiting for ever.
  relayed.store(true);
  EXPECT_EQ(reader.get(), "");

  quillon_stats stats{};
  stats.size = sizeof stats;
  ASSERT_EQ(quillon_obfuscator_stats(created.obfuscator, &stats), QUILLON_OK);
  // 20 bursts of 50 make 1000 datagrams, and at 100 bytes each 100000 bytes.
  EXPECT_EQ(stats.datagrams_to_server, BURSTS * BURST);
  EXPECT_EQ(stats.bytes_to_server, BURSTS * BURST * datagram.size());
  // The server in this test only receives, so nothing may be counted in the other direction.
  EXPECT_EQ(stats.datagrams_to_client, 0u);
  // LWO relays over UDP and has no TCP connection to report on.
  EXPECT_EQ(stats.tcp_state, QUILLON_TCP_NONE);
  EXPECT_EQ(quillon_obfuscator_destroy(created.obfuscator), QUILLON_OK);
}

struct LogRecorder {
  std::vector<std::pair<std::uint32_t, std::string>> lines;
  // Starts as QUILLON_OK, which is not the expected value, so the test passes only if the callback
  // ran and its attempt was refused.
  quillon_status replaced_from_inside = QUILLON_OK;
};

void record(std::uint32_t level, const char* message, void* context) {
  auto& recorder = *static_cast<LogRecorder*>(context);
  // Stores a copy of the text, so the recorder does not depend on how long the library keeps the
  // message.
  recorder.lines.emplace_back(level, message);
  // Tried on each line, so the result of the last attempt remains. If one were accepted, no
  // further line would arrive and the count of at least 2 would not be reached.
  recorder.replaced_from_inside = quillon_set_log_callback(nullptr, nullptr);
}

TEST(CApi, LogCallbackGetsItsContextUntilItIsReplaced) {
  LogRecorder recorder;
  ASSERT_EQ(quillon_set_log_callback(record, &recorder), QUILLON_OK);
  auto created = create(lwo_config());
  ASSERT_EQ(created.status, QUILLON_OK) << created.error;
  EXPECT_EQ(quillon_obfuscator_destroy(created.obfuscator), QUILLON_OK);
  // ASSERT rather than EXPECT, because the next checks index the first two lines.
  ASSERT_GE(recorder.lines.size(), 2u);
  EXPECT_EQ(recorder.lines[0].first, QUILLON_LOG_INFO);
  EXPECT_EQ(recorder.lines[0].second.rfind("Creating obfuscator for config: Config {", 0), 0u);
  EXPECT_EQ(recorder.lines[1].second, "Using LWO v1 obfuscation");
  // Replacing the callback from inside itself would wait for itself.
  EXPECT_EQ(recorder.replaced_from_inside, QUILLON_ERROR_STATE);

  // Called from outside the callback this time, so it is accepted. It also takes the address of
  // `recorder`, a local variable, back from the library.
  ASSERT_EQ(quillon_set_log_callback(nullptr, nullptr), QUILLON_OK);
  const auto seen = recorder.lines.size();
  // The same creation produced at least two lines above, so an unchanged count shows that the
  // callback is no longer called.
  auto quiet = create(lwo_config());
  ASSERT_EQ(quiet.status, QUILLON_OK) << quiet.error;
  EXPECT_EQ(quillon_obfuscator_destroy(quiet.obfuscator), QUILLON_OK);
  EXPECT_EQ(recorder.lines.size(), seen);
}

// A caller's quillon_stats may be older (refused while none exists) or newer (the members this
// library does not know come back zero); the caller's size stays.
TEST(CApi, StatsFillTheCallersLayout) {
  auto created = create(lwo_config());
  ASSERT_EQ(created.status, QUILLON_OK) << created.error;
  struct Larger {
    quillon_stats stats;
    std::uint64_t newer_member;
  };
  Larger larger;
  // Filled with a pattern that is not zero: each zero found below was written by the library, the
  // one in the newer member beyond its own layout included.
  std::memset(&larger, 0xAB, sizeof larger);
  // Set after the fill, which would overwrite it. The size of the whole struct tells the library
  // how far it may write.
  larger.stats.size = sizeof larger;
  EXPECT_EQ(quillon_obfuscator_stats(created.obfuscator, &larger.stats), QUILLON_OK);
  EXPECT_EQ(larger.stats.size, sizeof larger);
  EXPECT_EQ(larger.stats.datagrams_to_server, 0u);
  EXPECT_EQ(larger.stats.dropped_send_failure, 0u);
  EXPECT_EQ(larger.newer_member, 0u);

  quillon_stats older{};
  // The offset of dropped_send_failure is the size of a layout that ends just before this member,
  // as an older header might have had it.
  older.size = offsetof(quillon_stats, dropped_send_failure);
  EXPECT_EQ(quillon_obfuscator_stats(created.obfuscator, &older), QUILLON_ERROR_SIZE);
  EXPECT_EQ(quillon_obfuscator_destroy(created.obfuscator), QUILLON_OK);
}

}  // namespace
