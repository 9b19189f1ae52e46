// SPDX-License-Identifier: MIT
// The program's command line: the command definition and the values taken out of a parse into a
// Config. The value parsers and the conventions it shares with other programs are the
// command_line library's.
#pragma once

#include <asio/ip/address.hpp>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "command_line/values.hpp"
#include "obfuscators/config.hpp"

namespace quillon::cli {

inline constexpr std::string_view PROGRAM_NAME = "quillon-obfuscator";

// Parses the process arguments (argv[0] is the program's path) and fills a Config. Help and
// version requests and every command-line error are printed here (help and version on `out`,
// errors on `err`); the result is then the exit status: 0 for help and version, 2 for errors.
std::expected<Config, int> parse_command_line(int argc, const char* const* argv, std::ostream& out,
                                              std::ostream& err);
// The same on standard output and standard error.
std::expected<Config, int> parse_command_line(int argc, const char* const* argv);

// The values as the parser leaves them, before they are taken out. Every field is optional so
// that a value missing from a parse can be told apart from a default.
struct ParsedCommandLine {
  std::optional<asio::ip::address> server;
  std::optional<std::uint16_t> port;
  std::optional<std::uint16_t> listen_port;
  std::optional<std::uint32_t> fwmark;
  std::optional<std::string> subcommand;  // "udp-over-tcp", "lwo", or whatever was chosen
  std::optional<WireGuardKey> server_public_key;
  std::optional<WireGuardKey> public_key;
  std::optional<LwoVersion> lwo_version;
};

// Takes the values out of a parse, in the order server, port, listen_port, fwmark, subcommand,
// then for "lwo" server_public_key, public_key, lwo_version, and fills the Config. The error is
// the message for the first value that is missing, or for a missing or unknown subcommand.
std::expected<Config, std::string> take_values(const ParsedCommandLine& parsed);

}  // namespace quillon::cli
