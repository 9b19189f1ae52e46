// The program's command line.
#pragma once

#include "obfuscators/config.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace quillon::cli {

// Parses the process arguments and fills a Config. Help and version requests and every
// command-line error are printed here; the result is then the exit status (0 or 2).
std::expected<Config, int> parse_command_line(int argc, const char* const* argv);

std::expected<std::uint16_t, std::string> parse_port(std::string_view text);
std::expected<WireGuardKey, std::string> parse_key(std::string_view text);

}  // namespace quillon::cli
