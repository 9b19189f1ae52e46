// SPDX-License-Identifier: MIT
// The server program's command line: its definition, the values it adds to the client's, and
// the ServerConfig it fills.
#pragma once

#include <asio/ip/udp.hpp>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <string>
#include <string_view>

#include "server/config.hpp"

namespace quillon::server::cli {

inline constexpr std::string_view PROGRAM_NAME = "quillon-obfuscator-server";

// Parses the process arguments (argv[0] is the program's path) into a ServerConfig. Help and
// version requests and every command-line error are printed here (help and version on `out`,
// errors on `err`); the result is then the exit status: 0 for help and version, 2 for errors.
std::expected<ServerConfig, int> parse_command_line(int argc, const char* const* argv,
                                                    std::ostream& out, std::ostream& err);

// "ADDR:PORT": a literal IPv4 address, or an IPv6 address in brackets ("[::]:51820"), and a
// port, which may be 0 only where `port_zero` allows the system to choose it.
std::expected<asio::ip::udp::endpoint, std::string> parse_socket_address(std::string_view text,
                                                                         bool port_zero);

// A decimal count from `min` to `max`.
std::expected<std::uint64_t, std::string> parse_count(std::string_view text, std::uint64_t min,
                                                      std::uint64_t max);

// A network interface name as the kernel accepts it: 1 to 15 bytes, no "/", ":" or white space,
// not "." or "..". It also names the interface's control socket file.
std::expected<std::string, std::string> parse_interface_name(std::string_view text);

// The number of CPUs this process may run on.
unsigned available_cpus();

}  // namespace quillon::server::cli
