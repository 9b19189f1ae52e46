// SPDX-License-Identifier: MIT
// The port value parser against the rule it implements: an optional "+", one or more decimal
// digits (leading zeros allowed), a value from 1 to 65535.
#include <algorithm>
#include <string>
#include <string_view>

#include "cli.hpp"
#include "fuzz_target.hpp"

QUILLON_FUZZ_TARGET(parse_port) {
  const std::string text(input.begin(), input.end());
  const auto port = quillon::cli::parse_port(text);

  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  const bool decimal =
      !digits.empty() && std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; });
  // The value, saturated: anything with more than five significant digits is too large.
  unsigned long value = 0;
  if (decimal) {
    const auto significant = digits.substr(std::min(digits.find_first_not_of('0'), digits.size()));
    value = significant.size() > 5
                ? 100000
                : (significant.empty() ? 0 : std::stoul(std::string(significant)));
  }

  const bool accepted = decimal && value >= 1 && value <= 65535;
  FUZZ_CHECK(port.has_value() == accepted);
  if (port) {
    FUZZ_CHECK(*port == value);
    // The port's plain decimal form reads back as the same port.
    FUZZ_CHECK(quillon::cli::parse_port(std::to_string(*port)) == *port);
  } else if (decimal && value == 0) {
    FUZZ_CHECK(port.error() == "port cannot be 0");
  } else {
    FUZZ_CHECK(port.error() == "invalid port '" + text + "'");
  }
}
