// SPDX-License-Identifier: MIT
// The firewall mark parser against its rule: a signed 64-bit decimal integer (optional "+" or
// "-") that must lie in 0 to 4294967295.
#include <algorithm>
#include <string>
#include <string_view>

#include "cli.hpp"
#include "fuzz_target.hpp"

QUILLON_FUZZ_TARGET(parse_fwmark) {
  const std::string text(input.begin(), input.end());
  const auto mark = quillon::cli::parse_fwmark(text);

  std::string_view digits = text;
  const bool negative = digits.starts_with('-');
  if (negative || digits.starts_with('+')) digits.remove_prefix(1);
  const bool integer =
      !digits.empty() && std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; });
  const auto significant = digits.substr(std::min(digits.find_first_not_of('0'), digits.size()));
  // Ten digits at most for a mark; the value is exact up to eighteen digits.
  const bool short_enough = significant.size() <= 18;
  const unsigned long long magnitude =
      integer && short_enough && !significant.empty() ? std::stoull(std::string(significant)) : 0;

  const bool accepted =
      integer && short_enough && magnitude <= 4294967295ull && (!negative || magnitude == 0);
  FUZZ_CHECK(mark.has_value() == accepted);
  if (mark) {
    FUZZ_CHECK(*mark == magnitude);
    FUZZ_CHECK(quillon::cli::parse_fwmark(std::to_string(*mark)) == *mark);
  } else {
    FUZZ_CHECK(!mark.error().empty());
    // An integer out of range names its value and the allowed range.
    if (integer && short_enough) {
      const std::string value = (negative ? "-" : "") + std::to_string(magnitude);
      FUZZ_CHECK(mark.error().find(value) != std::string::npos);
      FUZZ_CHECK(mark.error().find("4294967295") != std::string::npos);
    }
  }
}
