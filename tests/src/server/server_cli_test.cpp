// SPDX-License-Identifier: MIT
// The server program's command line in process: what each command line ends with (status and
// the texts of each stream), what it fills in the configuration, and the server's own value
// parsers.
#include "server_cli.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "platform/version.hpp"
#include "support/command_line.hpp"
#include "support/fixtures.hpp"

namespace quillon::server::cli {
namespace {

using test::CLIENT_KEY_BASE64;
using test::SERVER_KEY_BASE64;

// The parser writes to streams that it is given, so no process is started and both texts can be
// compared afterwards.
auto parse(std::vector<std::string> args) {
  return test::run_parser(parse_command_line, PROGRAM_NAME, std::move(args));
}

// For command lines that have to succeed silently. A refusal is recorded with the parser's text,
// and the caller continues with a default configuration, since a function with a return value
// cannot use ASSERT.
ServerConfig accepted(std::vector<std::string> args) {
  const auto parsed = parse(std::move(args));
  EXPECT_TRUE(parsed.result.has_value()) << parsed.err;
  EXPECT_EQ(parsed.out, "");
  EXPECT_EQ(parsed.err, "");
  return parsed.result.value_or(ServerConfig{});
}

// Takes the left side by value and extends that copy, so BASE stays unchanged from row to row. The
// right side has to be written as a full vector type, because a bare braced list cannot be an
// operand.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The required top-level options and nothing else. Rows append further options first and the
// subcommand after them. Port 0 is accepted for listening but refused for forwarding, hence the
// real port in the second address.
const std::vector<std::string> BASE = {"--listen", "127.0.0.1:0", "--forward", "127.0.0.1:51820"};

TEST(ServerCommandLine, EndsWithItsStatusAndWritesEachTextToItsStream) {
  // Unlike a search for fragments, the expected texts are compared with the start of each stream,
  // so nothing may be printed before them.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // the start of standard output ("" when it must be empty)
    std::string err;  // the start of standard error ("" when it must be empty)
  };
  // The command whose usage goes with an error: the method's own for its options.
  const auto usage_of = [](const std::string& error, const std::string& joined) {
    // A method counts as chosen when it stands in the command line as a word of its own. The
    // caller puts a space in front and one follows each argument, so " lwo " matches the
    // subcommand but not "--lwo-version".
    for (const char* method : {"lwo", "udp-over-tcp"}) {
      const bool chosen = joined.find(std::string(" ") + method + " ") != std::string::npos;
      // A top-level option named in the error outweighs the chosen method. For "--threads 0
      // udp-over-tcp" the error names --threads, so the expected usage is the program's. The same
      // rule covers the row where --forward swallows "udp-over-tcp" as its value: the word is
      // there, but no subcommand was reached.
      const bool top_level = error.find("--listen") != std::string::npos ||
                             error.find("--forward") != std::string::npos ||
                             error.find("--threads") != std::string::npos ||
                             error.find("--idle-timeout") != std::string::npos ||
                             error.find("--max-sessions") != std::string::npos;
      if (chosen && !top_level) return std::string("quillon-obfuscator-server ") + method;
    }
    // Reached with no method at all, with an unknown one such as tcp-over-udp, and with an error
    // about a top-level option.
    return std::string("quillon-obfuscator-server");
  };
  // The lwo rows cover the rule between version and client key: v1 needs a client key or an
  // interface but not both, and v2 takes neither. The number rows go one past a limit, such as
  // 16777217 against a maximum of 16777216. A value that starts with a dash, as in "--idle-timeout
  // -1", is still read as the option's value and refused for its range.
  const std::vector<Case> cases = {
      {{"--version"}, 0, "quillon-obfuscator-server " + std::string(VERSION) + "\n", ""},
      {{"--help"}, 0, "Serve Quillon obfuscated WireGuard clients", ""},
      {{"lwo", "--help"}, 0, "Clients disguise WireGuard", ""},
      {BASE + std::vector<std::string>{"udp-over-tcp", "-h"}, 0, "Clients carry WireGuard", ""},
      {{}, 2, "", "Serve Quillon obfuscated WireGuard clients in front of a WireGuard server"},
      {BASE, 2, "", "error: A subcommand is required\n"},
      {{"--forward", "127.0.0.1:51820", "udp-over-tcp"},
       2,
       "",
       "error: the required argument '--listen <ADDR:PORT>' was not provided"},
      {{"--listen", "127.0.0.1", "--forward", "127.0.0.1:51820", "udp-over-tcp"},
       2,
       "",
       "error: invalid value '127.0.0.1' for '--listen <ADDR:PORT>': expected ADDR:PORT"},
      {{"--listen", "::1:5", "--forward", "127.0.0.1:51820", "udp-over-tcp"},
       2,
       "",
       "error: invalid value '::1:5' for '--listen <ADDR:PORT>': an IPv6 address goes in "
       "brackets: [ADDR]:PORT"},
      {{"--listen", "127.0.0.1:0", "--forward", "127.0.0.1:0", "udp-over-tcp"},
       2,
       "",
       "error: invalid value '127.0.0.1:0' for '--forward <ADDR:PORT>': port cannot be 0"},
      {{"--listen", "127.0.0.1:0", "--forward", "udp-over-tcp"},
       2,
       "",
       "error: invalid value 'udp-over-tcp' for '--forward <ADDR:PORT>': expected ADDR:PORT"},
      {BASE + std::vector<std::string>{"--threads", "0", "udp-over-tcp"}, 2, "",
       "error: invalid value '0' for '--threads <N>': expected a whole number from 1 to 1024"},
      {BASE + std::vector<std::string>{"--idle-timeout", "-1", "udp-over-tcp"}, 2, "",
       "error: invalid value '-1' for '--idle-timeout <SECONDS>': expected a whole number from "
       "1 to 604800"},
      {BASE + std::vector<std::string>{"--max-sessions", "16777217", "udp-over-tcp"}, 2, "",
       "error: invalid value '16777217' for '--max-sessions <N>': expected a whole number from "
       "1 to 16777216"},
      {BASE + std::vector<std::string>{"--threads", "2", "--threads", "3", "udp-over-tcp"}, 2, "",
       "error: the argument '--threads <N>' cannot be given more than once"},
      {BASE + std::vector<std::string>{"tcp-over-udp"}, 2, "",
       "error: The subcommand 'tcp-over-udp' wasn't recognized"},
      {BASE + std::vector<std::string>{"udp-over-tcp", "--server-public-key", SERVER_KEY_BASE64}, 2,
       "", "error: The following arguments were not expected:"},
      {BASE + std::vector<std::string>{"lwo"}, 2, "",
       "error: the required argument '--server-public-key <KEY>' was not provided"},
      {BASE + std::vector<std::string>{"lwo", "--server-public-key", SERVER_KEY_BASE64}, 2, "",
       "error: lwo v1 disguises each answer with its client's public key: give "
       "'--client-public-key <KEY>' or '--wireguard-interface <NAME>'"},
      {BASE + std::vector<std::string>{"lwo", "--server-public-key", SERVER_KEY_BASE64,
                                       "--lwo-version", "v2", "--client-public-key",
                                       CLIENT_KEY_BASE64},
       2, "",
       "error: '--client-public-key' and '--wireguard-interface' are for lwo v1 only: v2 uses "
       "the server's key both ways"},
      {BASE + std::vector<std::string>{"lwo", "--server-public-key", SERVER_KEY_BASE64,
                                       "--client-public-key", CLIENT_KEY_BASE64,
                                       "--wireguard-interface", "wg0"},
       2, "", "error: --client-public-key excludes --wireguard-interface"},
      {BASE + std::vector<std::string>{"lwo", "--server-public-key", SERVER_KEY_BASE64,
                                       "--wireguard-interface", "../etc"},
       2, "",
       "error: invalid value '../etc' for '--wireguard-interface <NAME>': an interface name "
       "has no '/', ':' or white space"},
      {BASE + std::vector<std::string>{"lwo", "--server-public-key", "short"}, 2, "",
       "error: invalid value 'short' for '--server-public-key <KEY>': invalid base64 key"},
      {BASE + std::vector<std::string>{"lwo", "--server-public-key", SERVER_KEY_BASE64,
                                       "--lwo-version", "v3", "--client-public-key",
                                       CLIENT_KEY_BASE64},
       2, "", "error: invalid value 'v3' for '--lwo-version <LWO_VERSION>'"},
      {BASE + std::vector<std::string>{"lwo", "--server-public-key", "\xff"}, 2, "",
       "error: invalid UTF-8 in the value of '--server-public-key <KEY>'"},
  };
  for (const auto& c : cases) {
    std::string joined;
    // Serves as the trace that identifies a failing row and as the text in which usage_of looks
    // for the method, which relies on the space after the last argument.
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    const auto result = parse(c.args);
    ASSERT_FALSE(result.result.has_value());
    EXPECT_EQ(result.result.error(), c.status);
    // An empty expectation needs its own branch, since any text starts with the empty string.
    if (c.out.empty()) {
      EXPECT_EQ(result.out, "");
    } else {
      EXPECT_TRUE(result.out.starts_with(c.out)) << result.out;
    }
    if (c.err.empty()) {
      EXPECT_EQ(result.err, "");
    } else {
      EXPECT_TRUE(result.err.starts_with(c.err)) << result.err;
    }
    // Leaves out the row without arguments: it also ends with 2, but prints the help and no error,
    // so it has no closing hint to check.
    if (c.status == 2 && c.err.starts_with("error: ")) {
      // The usage of the command concerned, and where to read more.
      const std::string command = usage_of(c.err, " " + joined);
      // The usage has to follow a blank line and name the right command, so an error in an lwo
      // option must not show the top-level usage.
      EXPECT_NE(result.err.find("\n\nUsage: " + command + " [OPTIONS]"), std::string::npos)
          << result.err;
      // Checked at the very end of the stream: nothing may follow the hint, and it has to name the
      // same command as the usage.
      EXPECT_TRUE(result.err.ends_with("\nFor more information, run '" + command + " --help'.\n"))
          << result.err;
    }
  }
}

TEST(ServerCommandLine, FillsTheConfigurationOfEachMethod) {
  // The listen option may be repeated, in its short and long forms, and adds an address each time,
  // whereas a second --threads is refused in the table above.
  const auto tcp =
      accepted({"-l", "127.0.0.1:0", "--listen", "[::]:443", "-f", "127.0.0.1:51820", "--threads",
                "3", "--idle-timeout", "60", "--max-sessions", "100", "udp-over-tcp"});
  EXPECT_EQ(tcp.method, ObfuscationMethod::UdpOverTcp);
  // Stops the test before the elements are read. The order of the addresses is that of the command
  // line.
  ASSERT_EQ(tcp.listen.size(), 2u);
  EXPECT_EQ(tcp.listen[0], asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  EXPECT_EQ(tcp.listen[1], asio::ip::udp::endpoint(asio::ip::make_address("::"), 443));
  EXPECT_EQ(tcp.forward, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 51820));
  EXPECT_EQ(tcp.threads, 3u);
  EXPECT_EQ(tcp.idle_timeout, std::chrono::seconds(60));
  EXPECT_EQ(tcp.max_sessions, 100u);

  // An interface name is enough for v1 in place of a client key, and no version is given, so V1
  // below is the default.
  const auto v1 =
      accepted(BASE + std::vector<std::string>{"lwo", "--server-public-key", SERVER_KEY_BASE64,
                                               "--wireguard-interface=wg0"});
  EXPECT_EQ(v1.method, ObfuscationMethod::Lwo);
  EXPECT_EQ(v1.lwo_version, LwoVersion::V1);
  EXPECT_EQ(v1.server_public_key, test::SERVER_KEY);
  EXPECT_EQ(v1.wireguard_interface, "wg0");
  EXPECT_FALSE(v1.client_public_key.has_value());
  // The defaults: every CPU, the idle timeout and the session cap.
  EXPECT_EQ(v1.threads, available_cpus());
  // Compared with the program's own constants, so a changed default does not need a change here.
  EXPECT_EQ(v1.idle_timeout, DEFAULT_IDLE_TIMEOUT);
  EXPECT_EQ(v1.max_sessions, DEFAULT_MAX_SESSIONS);

  // The other way to satisfy v1. The client key comes before the server key here, so neither may
  // depend on the other having been read.
  const auto one_client =
      accepted(BASE + std::vector<std::string>{"lwo", "--client-public-key", CLIENT_KEY_BASE64,
                                               "--server-public-key", SERVER_KEY_BASE64});
  EXPECT_EQ(one_client.client_public_key, test::CLIENT_KEY);

  // With v2 the server key is sufficient; the same line without the version is refused for want of
  // a client key.
  const auto v2 =
      accepted(BASE + std::vector<std::string>{"lwo", "--server-public-key", SERVER_KEY_BASE64,
                                               "--lwo-version", "v2"});
  EXPECT_EQ(v2.lwo_version, LwoVersion::V2);
}

TEST(ServerValues, SocketAddressesTakeLiteralAddressesAndAPort) {
  // Rows of two kinds: with an address, `error` is not looked at; without one, `port` is not.
  struct Case {
    const char* text;
    bool port_zero;
    const char* address;  // nullptr: refused with `error`
    std::uint16_t port;
    const char* error;
  };
  // "::1:5" shows why brackets are required: it could mean port 5 at ::1 or the address ::1:5
  // without a port, so it is refused instead of guessed. The port is judged by its value, so "00"
  // is zero.
  const Case cases[] = {
      {"192.0.2.1:51820", false, "192.0.2.1", 51820, ""},
      {"[2001:db8::1]:443", false, "2001:db8::1", 443, ""},
      {"[::]:0", true, "::", 0, ""},
      {"0.0.0.0:00", true, "0.0.0.0", 0, ""},
      {"127.0.0.1:0", false, nullptr, 0, "port cannot be 0"},
      {"127.0.0.1", false, nullptr, 0, "expected ADDR:PORT"},
      {"::1:5", false, nullptr, 0, "an IPv6 address goes in brackets: [ADDR]:PORT"},
      {"[::1:5", false, nullptr, 0, "missing ']'"},
      {"[::1]5", false, nullptr, 0, "expected ':' and a port after ']'"},
      {"[127.0.0.1]:5", false, nullptr, 0, "only an IPv6 address goes in brackets"},
      {"example.net:5", false, nullptr, 0, "invalid IP address syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_socket_address(c.text, c.port_zero);
    if (c.address == nullptr) {
      // The error may be read only after a refusal, so an accepted address has to end the test
      // here. In the other branch the error text is evaluated just when the assertion fails.
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error(), c.error);
    } else {
      ASSERT_TRUE(parsed.has_value()) << parsed.error();
      // Compares parsed addresses instead of their spelling.
      EXPECT_EQ(parsed->address(), asio::ip::make_address(c.address));
      EXPECT_EQ(parsed->port(), c.port);
    }
  }
}

TEST(ServerValues, CountsAndInterfaceNamesStayWithinTheirLimits) {
  // Both limits belong to the range: 1 and 3 pass, while 0 and 4 are refused below.
  EXPECT_EQ(parse_count("1", 1, 3), 1u);
  EXPECT_EQ(parse_count("003", 1, 3), 3u);
  // Stricter than the client's ports: digits only, so a plus sign or a leading space is refused.
  // The long row of nines does not fit in 64 bits and has to be refused, not wrapped round to a
  // number that might be in range.
  for (const char* refused : {"", "0", "4", "+1", "-1", "1.5", " 2", "99999999999999999999999"}) {
    EXPECT_FALSE(parse_count(refused, 1, 3).has_value()) << refused;
  }
  EXPECT_EQ(parse_interface_name("wg0"), "wg0");
  // Exactly 15 bytes, the longest name that Linux allows for an interface, since its 16-byte field
  // includes the closing null. The 16-byte name below is one too long.
  EXPECT_EQ(parse_interface_name("fifteen-bytes-x"), "fifteen-bytes-x");
  // "." and ".." contain none of the forbidden characters, so they need a rule of their own. A tab
  // counts as white space just as a blank does.
  for (const char* refused : {"", "sixteen-bytes-xy", ".", "..", "a/b", "wg:0", "wg 0", "wg\t0"}) {
    EXPECT_FALSE(parse_interface_name(refused).has_value()) << refused;
  }
}

}  // namespace
}  // namespace quillon::server::cli
