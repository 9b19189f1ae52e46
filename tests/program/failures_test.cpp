// SPDX-License-Identifier: MIT
// Failures of the whole program that must show: each ends with its line and its status, or is
// reported while the program relays on, never silently.
#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/fixtures.hpp"
#include "support/process.hpp"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;

constexpr const char* PRLIMIT = "/usr/bin/prlimit";

// The program's arguments for a method with a server at 127.0.0.1:`port`.
std::vector<std::string> program_args(const std::string& method, std::uint16_t port = 9,
                                      std::vector<std::string> options = {}) {
  std::vector<std::string> args{test::program_path(), "--server", "127.0.0.1", "--port",
                                std::to_string(port)};
  args.insert(args.end(), options.begin(), options.end());
  if (method == "udp-over-tcp") {
    args.push_back("udp-over-tcp");
  } else {
    args.insert(args.end(),
                {"lwo", "--server-public-key", test::SERVER_KEY_BASE64, "--public-key",
                 test::CLIENT_KEY_BASE64, "--lwo-version", method == "lwo v1" ? "v1" : "v2"});
  }
  return args;
}

// The same under prlimit with `limit` ("--nofile=4:4", "--as=...").
std::vector<std::string> limited(const std::string& limit, std::vector<std::string> args) {
  args.insert(args.begin(), {PRLIMIT, limit, "--"});
  return args;
}

bool sanitized() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#else
  return false;
#endif
}

struct CreationFailure {
  const char* name;
  std::vector<std::string> args;
  std::string line;  // the whole of standard error's last line
};

void expect_creation_failure(const CreationFailure& c) {
  SCOPED_TRACE(c.name);
  const auto result = test::run_to_end(c.args, 10s);
  EXPECT_EQ(result.status.signal, 0);
  EXPECT_EQ(result.status.code, 1) << result.err;
  EXPECT_EQ(result.out, "") << "no listening line";
  const auto last = result.err.rfind('\n', result.err.size() - 2);
  const std::string last_line = result.err.substr(last == std::string::npos ? 0 : last + 1);
  EXPECT_EQ(last_line, c.line + "\n") << result.err;
}

// Without descriptors for the runtime's reactor (an eventfd and an epoll descriptor, 3 and 4)
// the runtime cannot be built; with the reactor but not the sockets, each socket fails with its
// own error as before.
TEST(ProgramFailure, TooFewDescriptorsEndCreationWithTheSystemsError) {
  if (::access(PRLIMIT, X_OK) != 0) GTEST_SKIP() << "no prlimit";
  if (sanitized()) GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own";
  const std::string prefix = "error: failed to start obfuscator: ";
  const std::string emfile = prefix + "Too many open files (os error 24)";
  const CreationFailure cases[] = {
      {"lwo v2, no reactor", limited("--nofile=4:4", program_args("lwo v2")), emfile},
      {"lwo v1, no reactor", limited("--nofile=4:4", program_args("lwo v1")), emfile},
      {"lwo, no local socket", limited("--nofile=5:5", program_args("lwo v2")), emfile},
      {"lwo, no server socket", limited("--nofile=7:7", program_args("lwo v2")), emfile},
      {"udp-over-tcp, no reactor", limited("--nofile=4:4", program_args("udp-over-tcp")), emfile},
      {"udp-over-tcp, no TCP socket", limited("--nofile=5:5", program_args("udp-over-tcp")),
       prefix + "Failed to create the TCP socket"},
      {"udp-over-tcp, no UDP socket", limited("--nofile=7:7", program_args("udp-over-tcp")),
       prefix + "Failed to bind UDP socket locally"},
  };
  for (const auto& c : cases) expect_creation_failure(c);
}

// The size of the program's address space once it relays, from /proc.
std::optional<long> running_address_space_kib(const std::vector<std::string>& args) {
  test::Process program(args);
  if (!program.read_stdout_line(10s)) return std::nullopt;
  std::ifstream status("/proc/" + std::to_string(program.pid()) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmSize:")) return std::stol(line.substr(7));
  }
  return std::nullopt;
}

// The loops' batches are mapped when the obfuscator is created: LWO's two take 2 x 4.35 MiB of
// address space, the forwarder's one 4.35 MiB. A limit that leaves the program what it uses
// while relaying less a part of that makes creation fail, before the listening line, instead of
// a relay that starts and then carries nothing.
TEST(ProgramFailure, TooLittleMemoryForTheBuffersEndsCreationWithTheSystemsError) {
  if (::access(PRLIMIT, X_OK) != 0) GTEST_SKIP() << "no prlimit";
  if (sanitized()) GTEST_SKIP() << "the sanitizers reserve more address space than any limit";
  const struct {
    const char* method;
    long short_by_kib;
  } cases[] = {{"lwo v1", 4 * 1024}, {"lwo v2", 6 * 1024}, {"udp-over-tcp", 2 * 1024}};
  for (const auto& c : cases) {
    const auto used = running_address_space_kib(program_args(c.method));
    ASSERT_TRUE(used.has_value()) << c.method;
    const std::string limit = "--as=" + std::to_string((*used - c.short_by_kib) * 1024);
    expect_creation_failure({c.method, limited(limit, program_args(c.method)),
                             "error: failed to start obfuscator: Cannot allocate memory (os "
                             "error 12)"});
  }
}

// Every send to the IPv4 broadcast address fails (the socket may not broadcast): the datagrams
// are dropped as before, but the first failure is said, and not once per datagram.
TEST(ProgramFailure, SendsThatAllFailUnderLwoAreReportedOnceNotPerDatagram) {
  std::vector<std::string> args = program_args("lwo v2");
  args[2] = "255.255.255.255";
  test::Process program(args);
  const auto line = program.read_stdout_line(10s);
  ASSERT_TRUE(line.has_value()) << program.all_stderr();
  const udp::endpoint local(asio::ip::address_v4::loopback(), test::parse_listening_line(*line));
  asio::io_context io;
  udp::socket client(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::uint8_t datagram[] = {0, 1, 2, 3};
  for (int i = 0; i < 20; ++i) {
    client.send_to(asio::buffer(datagram), local);
    ::usleep(5000);
  }
  std::vector<std::string> errors;
  while (const auto err = program.read_stderr_line(500ms)) {
    if (err->starts_with("[ERROR]")) errors.push_back(*err);
  }
  EXPECT_EQ(errors, std::vector<std::string>{"[ERROR] lwo v2 out: send_to failed, dropping "
                                             "datagrams: Permission denied (os error 13)"});
  EXPECT_FALSE(program.wait(0ms).has_value()) << "the program relays on";
}

}  // namespace
}  // namespace quillon
