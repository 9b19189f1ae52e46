// SPDX-License-Identifier: MIT
// The exposition text against the format's text, written out by hand: HELP and TYPE lines, then
// one line per sample; label values escape backslash, double quote and line feed, HELP text
// escapes backslash and line feed only.
#include "server/metrics_text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace quillon::server {
namespace {

// Neither order here is alphabetical: sessions come before datagrams, and to_server before
// to_client. A writer that sorted families or samples would therefore fail the comparison.
TEST(MetricsText, WritesFamiliesInTheirOrderWithHelpTypeAndSamples) {
  std::vector<MetricFamily> families = {
      {"quillon_server_sessions", MetricType::Gauge, "Sessions open.", {}},
      {"quillon_server_datagrams_total", MetricType::Counter, "Datagrams relayed.", {}},
  };
  families[0].add({{"listener", "[::]:51821"}, {"state", "confirmed"}}, 3);
  // A sample whose value is zero still gets its line; it is not dropped as empty.
  families[0].add({{"listener", "[::]:51821"}, {"state", "unconfirmed"}}, 0);
  // The second add() is chained on the result of the first, and both samples must end up in
  // families[1].
  families[1].add({{"way", "to_server"}}, 1027).add({{"way", "to_client"}}, 998);

  EXPECT_EQ(format_metrics(families),
            "# HELP quillon_server_sessions Sessions open.\n"
            "# TYPE quillon_server_sessions gauge\n"
            "quillon_server_sessions{listener=\"[::]:51821\",state=\"confirmed\"} 3\n"
            "quillon_server_sessions{listener=\"[::]:51821\",state=\"unconfirmed\"} 0\n"
            "# HELP quillon_server_datagrams_total Datagrams relayed.\n"
            "# TYPE quillon_server_datagrams_total counter\n"
            "quillon_server_datagrams_total{way=\"to_server\"} 1027\n"
            "quillon_server_datagrams_total{way=\"to_client\"} 998\n");
}

TEST(MetricsText, WritesASampleWithoutLabelsByItsNameAlone) {
  // An empty label list leaves out the braces too: the line is the name, a space and the value,
  // not name{} 7.
  const std::vector<MetricFamily> families = {MetricFamily{
      "quillon_server_evictions_total",
      MetricType::Counter,
      "Sessions evicted.",
      {}}.add({}, 7)};
  EXPECT_EQ(format_metrics(families),
            "# HELP quillon_server_evictions_total Sessions evicted.\n"
            "# TYPE quillon_server_evictions_total counter\n"
            "quillon_server_evictions_total 7\n");
}

TEST(MetricsText, KeepsTheHelpAndTypeOfAFamilyWithoutSamples) {
  const std::vector<MetricFamily> families = {
      {"quillon_server_refusals_total", MetricType::Counter, "Clients refused.", {}}};
  EXPECT_EQ(format_metrics(families),
            "# HELP quillon_server_refusals_total Clients refused.\n"
            "# TYPE quillon_server_refusals_total counter\n");
  // With no families at all the text is empty, without even a closing line feed.
  EXPECT_EQ(format_metrics({}), "");
}

TEST(MetricsText, WritesEveryIntegerInFullWithoutAnExponent) {
  struct Case {
    std::uint64_t value;
    const char* text;
  };
  // The values sit where a detour through another type would show. A double rounds 2^53 + 1 to
  // 9007199254740992, and 10^19 is above the signed 64-bit maximum of about 9.22 * 10^18, so a
  // signed conversion would turn it negative.
  const Case cases[] = {
      {0, "0"},
      {9'007'199'254'740'993u, "9007199254740993"},  // 2^53 + 1: no double holds it
      {10'000'000'000'000'000'000u, "10000000000000000000"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
  };
  for (const auto& c : cases) {
    const std::vector<MetricFamily> families = {
        MetricFamily{"bytes_total", MetricType::Counter, "Bytes.", {}}.add({}, c.value)};
    EXPECT_EQ(format_metrics(families),
              std::string("# HELP bytes_total Bytes.\n# TYPE bytes_total counter\nbytes_total ") +
                  c.text + "\n");
  }
}

TEST(MetricsText, EscapesLabelValuesAndHelpTextAsTheFormatAsks) {
  struct Case {
    const char* raw;
    const char* as_label;
    const char* as_help;
  };
  // Backslashes in the input must be told apart from those the escaping adds. Replacing line feeds
  // first and doubling backslashes afterwards would turn the line feed in "two\nlines" into two
  // backslashes and an n, which is the expected output for a literal backslash followed by n.
  const Case cases[] = {
      {"plain [::1]:80 é", "plain [::1]:80 é", "plain [::1]:80 é"},
      {"back\\slash", "back\\\\slash", "back\\\\slash"},
      {"a \"quote\"", "a \\\"quote\\\"", "a \"quote\""},
      {"two\nlines", "two\\nlines", "two\\nlines"},
      {"\\n is not a line feed", "\\\\n is not a line feed", "\\\\n is not a line feed"},
      {"tab\tand\rreturn", "tab\tand\rreturn", "tab\tand\rreturn"},  // left as they are
      {"", "", ""},
  };
  for (const auto& c : cases) {
    // The same raw text serves as HELP text and as label value, so one row checks both rules; they
    // differ only in the row with double quotes.
    const std::vector<MetricFamily> families = {
        MetricFamily{"m", MetricType::Gauge, c.raw, {}}.add({{"l", c.raw}}, 1)};
    EXPECT_EQ(format_metrics(families), std::string("# HELP m ") + c.as_help +
                                            "\n# TYPE m gauge\nm{l=\"" + c.as_label + "\"} 1\n")
        << c.raw;
  }
}

}  // namespace
}  // namespace quillon::server
