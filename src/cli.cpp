#include "cli.hpp"

namespace quillon::cli {

std::expected<Config, int> parse_command_line(int, const char* const*) {
  // Placeholder until the grammar lands.
  return std::unexpected(2);
}

}  // namespace quillon::cli
