// SPDX-License-Identifier: MIT
#include "cli.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "platform/version.hpp"
#include "support/command_line.hpp"
#include "support/fixtures.hpp"

namespace quillon::cli {
namespace {

// What --version prints: the name and the version that the build defines.
const std::string VERSION_LINE = "quillon-obfuscator " + std::string(VERSION) + "\n";

using test::COUNTING_KEY_BASE64;
using test::COUNTING_KEY_WITHOUT_PADDING;
using test::SIXTEEN_BYTE_KEY_BASE64;

// ---------------------------------------------------------------------------------------------
// Every command line that does not reach the factory: its status, and which stream carries what.

auto parse(std::vector<std::string> args) {
  // The program name goes in apart from the arguments, so a case lists just what follows it:
  // NoArgumentsAtAll is an empty vector. The result holds either the Config or the exit status,
  // next to the text written to both streams.
  return test::run_parser(
      [](int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
        return parse_command_line(argc, argv, out, err);
      },
      PROGRAM_NAME, std::move(args));
}

// Checks with EXPECT because an ASSERT cannot stand in a function that returns a value. A refused
// command line therefore marks the test as failed, with the parser's error text, and the caller
// still goes on.
Config accepted(std::vector<std::string> args) {
  const auto parsed = parse(std::move(args));
  EXPECT_TRUE(parsed.result.has_value()) << parsed.err;
  EXPECT_EQ(parsed.out, "");
  EXPECT_EQ(parsed.err, "");
  // After a refusal the caller gets a default Config, so its own checks fail one by one instead of
  // reading a value that is not there.
  return parsed.result.value_or(Config{});
}

// A command line that ends the program before any Config exists. The expected texts are fragments
// found anywhere in their stream, not whole outputs, so a case pins just the wording it is about.
struct CommandLineCase {
  // Becomes the last part of the test's name, so it has to be unique in the table and made of
  // letters, digits or underscores.
  const char* name;
  std::vector<std::string> args;
  // What the parser returns in place of a Config: 2 for a refused command line, 0 for help and
  // version.
  int status;
  std::vector<std::string> out_has;  // empty: the output stream must stay empty
  std::vector<std::string> err_has;  // empty: the error stream must stay empty
};

// GoogleTest finds this function through the namespace of its argument, so it has to stay beside
// the type. Without it a failing case would be printed as raw bytes instead of by name.
void PrintTo(const CommandLineCase& c, std::ostream* os) {
  *os << c.name;
}

// Puts `lwo_args` behind a complete and valid top level, so a refusal comes from those arguments.
// Because they follow the subcommand, a top-level option among them stands at the wrong level,
// which is how ServerAfterTheSubcommand provokes its error.
std::vector<std::string> lwo_line(std::vector<std::string> lwo_args) {
  std::vector<std::string> args{"--server", "192.0.2.1", "--port", "443", "lwo"};
  args.insert(args.end(), lwo_args.begin(), lwo_args.end());
  return args;
}

// Also a prefix of the lwo usage line, so finding it proves that a usage was printed but not which
// one. Cases that care about the level spell out the usage line with "lwo".
constexpr const char* USAGE = "Usage: quillon-obfuscator";

// Built at start-up from VERSION_LINE, which therefore has to stay defined above it. Some rows
// rest on arithmetic: 32 key bytes make 44 base64 characters at offsets 0 to 43, so the line feed
// (byte 10) appended to a good key is reported as symbol 10 at offset 44. In UnknownOptionNotUtf8
// the stray byte ff is printed as ef bf bd, the UTF-8 form of the replacement character. Help that
// was asked for goes to the output with status 0, but an empty command line gets it on the error
// stream with status 2.
const CommandLineCase CASES[] = {
    // Values refused by their parsers: the argument with its value name, the quoted value, the
    // parser's message.
    {"PortZero",
     {"--server", "192.0.2.1", "--port", "0", "udp-over-tcp"},
     2,
     {},
     {"error: invalid value '0' for '--port <PORT>': port cannot be 0", USAGE}},
    {"PortAboveRange",
     {"--server", "192.0.2.1", "--port", "65536", "udp-over-tcp"},
     2,
     {},
     {"invalid value '65536' for '--port <PORT>': invalid port '65536'", USAGE}},
    {"PortEmpty",
     {"--server", "192.0.2.1", "--port", "", "udp-over-tcp"},
     2,
     {},
     {"invalid value '' for '--port <PORT>': invalid port ''", USAGE}},
    {"PortEmptyAndAttached",
     {"--server", "192.0.2.1", "--port=", "udp-over-tcp"},
     2,
     {},
     {"invalid value '' for '--port <PORT>': invalid port ''"}},
    {"PortNegative",
     {"--server", "192.0.2.1", "--port", "-443", "udp-over-tcp"},
     2,
     {},
     {"invalid port '-443'"}},
    {"ListenPortZero",
     {"--server", "192.0.2.1", "--port", "443", "--listen-port", "0", "udp-over-tcp"},
     2,
     {},
     {"invalid value '0' for '--listen-port <LISTEN_PORT>': port cannot be 0"}},
    {"ServerHostName",
     {"--server", "vpn.example.com", "--port", "443", "udp-over-tcp"},
     2,
     {},
     {"invalid value 'vpn.example.com' for '--server <SERVER>': invalid IP address syntax"}},
    {"ServerWithLeadingZeros",
     {"--server", "127.000.0.1", "--port", "443", "udp-over-tcp"},
     2,
     {},
     {"invalid value '127.000.0.1' for '--server <SERVER>': invalid IP address syntax"}},
    {"ServerInBrackets",
     {"-s", "[::1]", "-p", "443", "udp-over-tcp"},
     2,
     {},
     {"invalid IP address syntax"}},
    {"KeyWithoutPadding",
     lwo_line({"--server-public-key", COUNTING_KEY_WITHOUT_PADDING}),
     2,
     {},
     {std::string("invalid value '") + COUNTING_KEY_WITHOUT_PADDING +
          "' for '--server-public-key <SERVER_PUBLIC_KEY>': invalid base64 key: Invalid padding",
      "Usage: quillon-obfuscator lwo"}},
    {"KeyOfSixteenBytes",
     lwo_line(
         {"--server-public-key", COUNTING_KEY_BASE64, "--public-key", SIXTEEN_BYTE_KEY_BASE64}),
     2,
     {},
     {"for '--public-key <PUBLIC_KEY>': WireGuard key must be 32 bytes, got 16"}},
    {"KeyWithInvalidSymbol",
     lwo_line({"--server-public-key", std::string(COUNTING_KEY_BASE64) + "\n"}),
     2,
     {},
     {"invalid base64 key: Invalid symbol 10, offset 44."}},
    {"VersionInUpperCase",
     lwo_line({"--server-public-key", COUNTING_KEY_BASE64, "--lwo-version", "V1"}),
     2,
     {},
     {"invalid value 'V1' for '--lwo-version <LWO_VERSION>'", "v1, v2"}},
    {"FwmarkAboveRange",
     {"--server", "192.0.2.1", "--port", "443", "--fwmark", "4294967296", "udp-over-tcp"},
     2,
     {},
     {"invalid value '4294967296' for '--fwmark <FWMARK>'", "4294967296", "0 to 4294967295"}},
    {"FwmarkNegative",
     {"--server", "192.0.2.1", "--port", "443", "--fwmark", "-1", "udp-over-tcp"},
     2,
     {},
     {"invalid value '-1' for '--fwmark <FWMARK>': -1 is not in the range 0 to 4294967295"}},
    {"FwmarkNotAnInteger",
     {"--server", "192.0.2.1", "--port", "443", "--fwmark=0x10", "udp-over-tcp"},
     2,
     {},
     {"invalid value '0x10' for '--fwmark <FWMARK>'"}},
    {"ValueNotUtf8",
     {"--server", "192.0.2.\xff", "--port", "443", "udp-over-tcp"},
     2,
     {},
     {"invalid UTF-8 in the value of '--server <SERVER>'"}},
    {"KeyNotUtf8",
     lwo_line({"--server-public-key", "\xc3\x28"}),
     2,
     {},
     {"invalid UTF-8 in the value of '--server-public-key <SERVER_PUBLIC_KEY>'"}},
    // Arguments at the wrong level, unknown, repeated or missing.
    {"ServerAfterTheSubcommand",
     lwo_line({"--server-public-key", COUNTING_KEY_BASE64, "--server", "192.0.2.2"}),
     2,
     {},
     {"The following arguments were not expected: --server 192.0.2.2",
      "Usage: quillon-obfuscator lwo"}},
    {"PortAfterTheSubcommand",
     {"--server", "192.0.2.1", "udp-over-tcp", "--port", "443"},
     2,
     {},
     {"error: ", "--port"}},
    {"UnknownOption",
     {"--server", "192.0.2.1", "--port", "443", "--verbose", "udp-over-tcp"},
     2,
     {},
     {"The following argument was not expected: --verbose", USAGE}},
    {"UnknownOptionNotUtf8",
     {"--server", "192.0.2.1", "--port", "443", "--bad\xff", "udp-over-tcp"},
     2,
     {},
     {"The following argument was not expected: --bad\xEF\xBF\xBD"}},
    {"UnknownSubcommand",
     {"--server", "192.0.2.1", "--port", "443", "tcp-over-udp"},
     2,
     {},
     {"The subcommand 'tcp-over-udp' wasn't recognized", USAGE}},
    {"NoSubcommand",
     {"--server", "192.0.2.1", "--port", "443"},
     2,
     {},
     {"A subcommand is required", USAGE}},
    {"TwoSubcommands",
     {"--server", "192.0.2.1", "--port", "443", "udp-over-tcp", "lwo"},
     2,
     {},
     {"The following argument was not expected: lwo"}},
    {"ServerMissing",
     {"--port", "443", "udp-over-tcp"},
     2,
     {},
     {"the required argument '--server <SERVER>' was not provided", USAGE}},
    {"ServerPublicKeyMissing",
     lwo_line({"--public-key", COUNTING_KEY_BASE64}),
     2,
     {},
     {"the required argument '--server-public-key <SERVER_PUBLIC_KEY>' was not provided"}},
    {"ValueMissing",
     {"--server", "192.0.2.1", "--port"},
     2,
     {},
     {"a value is required for '--port <PORT>' but none was supplied", USAGE}},
    {"PortTwice",
     {"--server", "192.0.2.1", "--port", "443", "--port", "444", "udp-over-tcp"},
     2,
     {},
     {"'--port <PORT>' cannot be given more than once"}},
    // Help and version.
    {"NoArgumentsAtAll",
     {},
     2,
     {},
     {"Run a Quillon obfuscator as a standalone local proxy", USAGE, "--server"}},
    {"LongHelp",
     {"--help"},
     0,
     {"Run a Quillon obfuscator as a standalone local proxy",
      "Usage: quillon-obfuscator [OPTIONS] SUBCOMMAND", "-s, --server <SERVER>",
      "Server IPv4 or IPv6 address", "-p, --port <PORT>", "Server port",
      "-l, --listen-port <LISTEN_PORT>",
      "Local UDP port to listen on (127.0.0.1). Defaults to OS-assigned", "--fwmark <FWMARK>",
      "Fwmark applied to the obfuscator's outbound socket (Linux only)", "-h, --help",
      "-V, --version", "udp-over-tcp", "Tunnel WireGuard UDP through a TCP stream", "lwo",
      "Obfuscate WireGuard UDP with Lightweight Obfuscation (LWO)", "help"},
     {}},
    {"ShortHelpWinsOverARefusedValue", {"--port", "0", "-h"}, 0, {USAGE}, {}},
    {"LwoHelp",
     {"--server", "192.0.2.1", "lwo", "--help"},
     0,
     {"Obfuscate WireGuard UDP with Lightweight Obfuscation (LWO)",
      "Usage: quillon-obfuscator lwo [OPTIONS]", "--server-public-key <SERVER_PUBLIC_KEY>",
      "Server WireGuard public key (base64). Required by LWO", "--public-key <PUBLIC_KEY>",
      "Client WireGuard public key (base64). Required by LWO v1", "--lwo-version <LWO_VERSION>",
      "LWO protocol version", "[default: v1]", "[possible values: v1, v2]"},
     {}},
    {"HelpSubcommand",
     {"help"},
     0,
     {"Run a Quillon obfuscator as a standalone local proxy", "-s, --server <SERVER>",
      "udp-over-tcp"},
     {}},
    {"HelpSubcommandForLwo",
     {"help", "lwo"},
     0,
     {"Usage: quillon-obfuscator lwo [OPTIONS]", "[default: v1]", "[possible values: v1, v2]"},
     {}},
    {"HelpSubcommandForAnUnknownName",
     {"help", "tcp-over-udp"},
     2,
     {},
     {"The subcommand 'tcp-over-udp' wasn't recognized"}},
    {"LongVersion", {"--version"}, 0, {VERSION_LINE}, {}},
    {"ShortVersion", {"-V"}, 0, {VERSION_LINE}, {}},
};

class CommandLine : public testing::TestWithParam<CommandLineCase> {};

// Runs once per row of CASES. Both streams are checked in each run, so a text that lands on the
// wrong stream fails even when its wording is right.
TEST_P(CommandLine, EndsWithItsStatusAndWritesEachTextToItsStream) {
  const CommandLineCase& c = GetParam();
  const auto parsed = parse(c.args);
  // Has to end the test here: the next line reads the error, which exists only when there is no
  // Config.
  ASSERT_FALSE(parsed.result.has_value()) << "accepted";
  EXPECT_EQ(parsed.result.error(), c.status) << parsed.err;
  // An empty list needs its own check. The loop below would run zero times and let any output
  // pass.
  if (c.out_has.empty()) {
    EXPECT_EQ(parsed.out, "");
  }
  if (c.err_has.empty()) {
    EXPECT_EQ(parsed.err, "");
  }
  // The search starts from the beginning for each fragment, so their order in the table does not
  // matter. On a miss the fragment is shown with the whole stream.
  for (const auto& text : c.out_has) {
    EXPECT_NE(parsed.out.find(text), std::string::npos) << "missing: " << text << "\n"
                                                        << parsed.out;
  }
  for (const auto& text : c.err_has) {
    EXPECT_NE(parsed.err.find(text), std::string::npos) << "missing: " << text << "\n"
                                                        << parsed.err;
  }
}

// Names each test after its row instead of its index, for example
// Cases/CommandLine.EndsWithItsStatusAndWritesEachTextToItsStream/PortZero, so that rows can be
// inserted without renaming others and one can be picked with a filter.
INSTANTIATE_TEST_SUITE_P(Cases, CommandLine, testing::ValuesIn(CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// The Config that accepted command lines fill.

TEST(ParseCommandLine, FillsAUdpOverTcpConfiguration) {
  // Gives just what this method requires, so the checks after the server and the port show what
  // the parser leaves for options that were not given.
  const Config config = accepted({"--server", "192.0.2.10", "--port", "443", "udp-over-tcp"});
  EXPECT_EQ(config.method, ObfuscationMethod::UdpOverTcp);
  ASSERT_TRUE(config.server_ipv4.has_value());
  // The extra parentheses keep the commas of the braced list together. The preprocessor does not
  // group by braces and would take them as further macro arguments.
  EXPECT_EQ(config.server_ipv4->to_bytes(), (asio::ip::address_v4::bytes_type{192, 0, 2, 10}));
  EXPECT_FALSE(config.server_ipv6.has_value());
  EXPECT_EQ(config.server_port, 443);
  // Zero means that no port was asked for. It cannot be confused with a given value, since
  // ListenPortZero shows that "--listen-port 0" is refused.
  EXPECT_EQ(config.listen_port, 0);
  EXPECT_FALSE(config.fwmark.has_value());
  EXPECT_FALSE(config.public_key.has_value());
  EXPECT_FALSE(config.server_public_key.has_value());
  // The version is filled in even for a method that does not take the option.
  EXPECT_EQ(config.lwo_version, LwoVersion::V1);
  // Compares the complete text, including the nesting of a present value over three lines and the
  // comma after the last field. A field added to this output, renamed or moved has to be changed
  // here too.
  EXPECT_EQ(debug_string(config),
            "Config {\n    method: UdpOverTcp,\n    public_key: None,\n    server_ipv4: Some(\n"
            "        192.0.2.10,\n    ),\n    server_ipv6: None,\n    server_port: 443,\n"
            "    listen_port: 0,\n    server_public_key: None,\n    lwo_version: V1,\n"
            "    fwmark: None,\n}");
}

TEST(ParseCommandLine, FillsAnLwoConfigurationWithEveryOption) {
  // Uses the short forms -s, -p and -l, and different numbers for the two ports and the mark, so
  // that a value stored in the wrong field shows. The mark is the greatest that 32 bits hold.
  const Config config = accepted({"-s", "192.0.2.1", "-p", "51820", "-l", "40000", "--fwmark",
                                  "4294967295", "lwo", "--server-public-key", COUNTING_KEY_BASE64,
                                  "--public-key", COUNTING_KEY_BASE64, "--lwo-version", "v2"});
  EXPECT_EQ(config.method, ObfuscationMethod::Lwo);
  EXPECT_EQ(config.server_port, 51820);
  EXPECT_EQ(config.listen_port, 40000);
  // An optional compared with a plain value is equal only if it holds that value, so these lines
  // also prove that the option was stored.
  EXPECT_EQ(config.fwmark, 4294967295u);
  // The base64 constant and key_from(0) have to stand for the same 32 bytes. Change one and the
  // other has to follow.
  EXPECT_EQ(config.server_public_key, test::key_from(0));
  EXPECT_EQ(config.public_key, test::key_from(0));
  EXPECT_EQ(config.lwo_version, LwoVersion::V2);
}

TEST(ParseCommandLine, TakesVersion1WhenNoVersionIsGiven) {
  const Config config = accepted(lwo_line({"--server-public-key", COUNTING_KEY_BASE64}));
  EXPECT_EQ(config.lwo_version, LwoVersion::V1);
  EXPECT_FALSE(config.public_key.has_value());  // the factory decides whether it is needed
  // Naming v1 has to give the same version as leaving the option out, so the default is not a
  // separate state in the Config.
  EXPECT_EQ(accepted(lwo_line({"--server-public-key", COUNTING_KEY_BASE64, "--lwo-version", "v1"}))
                .lwo_version,
            LwoVersion::V1);
}

TEST(ParseCommandLine, AcceptsPortsWithAPlusSignOrLeadingZeros) {
  // The text is read as a decimal number whatever its leading zeros: 0443 is 443, not the octal
  // 291. The last form has eight characters, so the length of the text is no measure of the range.
  for (const char* text : {"443", "+443", "0443", "00000443"}) {
    EXPECT_EQ(accepted({"-s", "192.0.2.1", "-p", text, "udp-over-tcp"}).server_port, 443) << text;
  }
  // The greatest port; one more is refused by PortAboveRange. The next line takes the smallest
  // port, 1, and combines a sign with a leading zero on the other port option.
  EXPECT_EQ(accepted({"-s", "192.0.2.1", "-p", "65535", "udp-over-tcp"}).server_port, 65535);
  EXPECT_EQ(accepted({"-s", "192.0.2.1", "-p", "1", "-l", "+0443", "udp-over-tcp"}).listen_port,
            443);
}

TEST(ParseCommandLine, AcceptsValuesAttachedToTheirOptions) {
  // Covers two attached forms: a long option with '=' and a short one directly followed by its
  // value, as in -p443.
  const Config config =
      accepted({"--server=192.0.2.1", "-p443", "--listen-port=1000", "--fwmark=7", "lwo",
                "--server-public-key=" + std::string(COUNTING_KEY_BASE64), "--lwo-version=v2"});
  EXPECT_TRUE(config.server_ipv4.has_value());
  EXPECT_EQ(config.server_port, 443);
  EXPECT_EQ(config.listen_port, 1000);
  EXPECT_EQ(config.fwmark, 7u);
  EXPECT_EQ(config.server_public_key, test::key_from(0));
  EXPECT_EQ(config.lwo_version, LwoVersion::V2);
  // Everything after -s is the value, so its leading colons belong to the address ::1 and are not
  // taken as a separator.
  EXPECT_EQ(accepted({"-s::1", "-p", "443", "udp-over-tcp"}).server_ipv6,
            asio::ip::address_v6::loopback());
}

TEST(ParseCommandLine, AcceptsOptionsOfOneLevelInAnyOrder) {
  // Reverses the usual order on both sides of the subcommand. The freedom ends at the subcommand
  // itself: ServerAfterTheSubcommand shows that --server is refused behind it.
  const Config config =
      accepted({"--fwmark", "1", "-p", "443", "-l", "2", "-s", "192.0.2.1", "lwo", "--lwo-version",
                "v2", "--server-public-key", COUNTING_KEY_BASE64});
  EXPECT_EQ(config.server_port, 443);
  EXPECT_EQ(config.listen_port, 2);
  EXPECT_EQ(config.lwo_version, LwoVersion::V2);
}

TEST(ParseCommandLine, TakesIpv6ServersAsIpv6EvenWhenTheyMapAnIpv4Address) {
  // The expected addresses are written as 16 bytes, so the check does not depend on how an address
  // is printed. In the mapped one, bytes 10 and 11 are ff and the IPv4 address fills the last
  // four. The third shows that leading zeros are fine in IPv6 groups, unlike in the IPv4 address
  // of ServerWithLeadingZeros.
  const struct {
    const char* text;
    asio::ip::address_v6::bytes_type bytes;
  } cases[] = {
      {"::1", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"::ffff:192.0.2.1", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1}},
      {"2001:0db8:0:0:0:0:0:1", {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
  };
  for (const auto& c : cases) {
    const Config config = accepted({"--server", c.text, "--port", "443", "udp-over-tcp"});
    EXPECT_FALSE(config.server_ipv4.has_value()) << c.text;
    ASSERT_TRUE(config.server_ipv6.has_value()) << c.text;
    EXPECT_EQ(config.server_ipv6->to_bytes(), c.bytes) << c.text;
  }
}

TEST(ParseCommandLine, AcceptsTheWholeRangeOfFwmarks) {
  // The loop's list needs one common pair type, so the marks carry the u suffix: without it they
  // would be signed, and the largest would even be of a wider type. A minus sign is accepted
  // before zero, while FwmarkNegative shows that -1 is refused.
  for (const auto& [text, mark] : {std::pair{"0", 0u}, std::pair{"+5", 5u}, std::pair{"-0", 0u},
                                   std::pair{"4294967295", 4294967295u}}) {
    // For "0" this demands a stored mark of zero, which is not the same as no mark at all.
    EXPECT_EQ(accepted({"-s", "192.0.2.1", "-p", "1", "--fwmark", text, "udp-over-tcp"}).fwmark,
              mark)
        << text;
  }
}

// ---------------------------------------------------------------------------------------------
// Taking the values out of a parse.

ParsedCommandLine complete_lwo_parse() {
  // The valid starting point that the tests below damage or change. The client's public key stays
  // out because a parse is complete without it.
  ParsedCommandLine parsed;
  parsed.server = asio::ip::make_address("192.0.2.1");
  parsed.port = 443;
  // The subcommand is kept as text, so a name that no method has can get as far as take_values.
  parsed.subcommand = "lwo";
  parsed.server_public_key = test::key_from(0);
  // Deliberately not the default: a version carried over from the parse can then be told from one
  // that take_values fills in itself.
  parsed.lwo_version = LwoVersion::V2;
  return parsed;
}

// Works on a ParsedCommandLine built by hand, without any argument parsing, so it reaches
// combinations that the parser itself would refuse earlier, such as a missing server.
TEST(TakeValues, NamesTheFirstMissingValueOrTheSubcommandProblem) {
  const struct {
    const char* name;
    // A plain function pointer, so the lambdas in the table must not capture anything.
    void (*change)(ParsedCommandLine&);
    std::string_view message;
  } cases[] = {
      {"server", [](ParsedCommandLine& p) { p.server.reset(); },
       "The following required argument was not provided: server"},
      {"port", [](ParsedCommandLine& p) { p.port.reset(); },
       "The following required argument was not provided: port"},
      {"server before port",
       [](ParsedCommandLine& p) {
         // With two values missing the message names one, and the server comes before the port.
         // This fixes the order of the checks.
         p.server.reset();
         p.port.reset();
       },
       "The following required argument was not provided: server"},
      {"server_public_key", [](ParsedCommandLine& p) { p.server_public_key.reset(); },
       "The following required argument was not provided: server_public_key"},
      {"lwo_version", [](ParsedCommandLine& p) { p.lwo_version.reset(); },
       "The following required argument was not provided: lwo_version"},
      {"subcommand", [](ParsedCommandLine& p) { p.subcommand.reset(); },
       "A subcommand is required but one was not provided."},
      {"unknown subcommand", [](ParsedCommandLine& p) { p.subcommand = "masque"; },
       "The subcommand 'masque' wasn't recognized"},
  };
  for (const auto& c : cases) {
    // Each case needs a fresh parse because its change stays in the object. With a shared one, the
    // server removed by the first case would be reported for the later ones too.
    ParsedCommandLine parsed = complete_lwo_parse();
    c.change(parsed);
    const auto config = take_values(parsed);
    // Ends the whole loop at the first parse that is accepted, so later cases then do not run; the
    // name tells which one it was.
    ASSERT_FALSE(config.has_value()) << c.name;
    EXPECT_EQ(config.error(), c.message) << c.name;
  }
}

TEST(TakeValues, LeavesKeysOutAndVersion1InForUdpOverTcp) {
  ParsedCommandLine parsed = complete_lwo_parse();
  parsed.subcommand = "udp-over-tcp";
  // The starting point has no client key. Without this line the check that the key is left out
  // would pass whatever take_values does.
  parsed.public_key = test::key_from(0);
  const auto config = take_values(parsed);
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->method, ObfuscationMethod::UdpOverTcp);
  // Both keys were present in the parse, so an empty field here means that take_values dropped
  // them for this method.
  EXPECT_FALSE(config->server_public_key.has_value());
  EXPECT_FALSE(config->public_key.has_value());
  // The parse said V2, so this value does not come from it: the default replaces the version for a
  // method that has none.
  EXPECT_EQ(config->lwo_version, LwoVersion::V1);
}

}  // namespace
}  // namespace quillon::cli
