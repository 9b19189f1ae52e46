// SPDX-License-Identifier: MIT
#include "platform/address.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace quillon::net {
namespace {

using V6Bytes = asio::ip::address_v6::bytes_type;

// Checks the conversion between IP addresses and text in both directions, mostly with tables whose
// failing entry is named in the message. Parsing accepts bare IPv4 and IPv6 literals and gives an
// empty result for host names, ports, brackets and scope suffixes. Formatting gives one canonical
// spelling, so text already in that form survives a parse and a format. IPv6 values are written as
// eight groups and expanded to 16 bytes, high byte first: 0x2001 becomes 0x20, 0x01. Each group
// must fit in 16 bits, as higher bits are dropped.
V6Bytes v6(std::array<unsigned, 8> groups) {
  V6Bytes bytes{};
  for (std::size_t i = 0; i < 8; ++i) {
    bytes[2 * i] = static_cast<unsigned char>(groups[i] >> 8);
    bytes[2 * i + 1] = static_cast<unsigned char>(groups[i] & 0xff);
  }
  return bytes;
}

TEST(ParseIpLiteral, AcceptsDottedDecimalIpv4WithoutLeadingZeros) {
  const struct {
    std::string_view text;
    asio::ip::address_v4::bytes_type bytes;
  } cases[] = {
      {"192.0.2.10", {192, 0, 2, 10}},           {"0.0.0.0", {0, 0, 0, 0}},
      {"255.255.255.255", {255, 255, 255, 255}}, {"127.0.0.1", {127, 0, 0, 1}},
      {"10.100.0.9", {10, 100, 0, 9}},
  };
  for (const auto& c : cases) {
    const auto address = parse_ip_literal(c.text);
    ASSERT_TRUE(address.has_value()) << c.text;
    // Asserted rather than expected, because to_v4 throws on an address of the other family.
    ASSERT_TRUE(address->is_v4()) << c.text;
    EXPECT_EQ(address->to_v4().to_bytes(), c.bytes) << c.text;
  }
}

TEST(ParseIpLiteral, AcceptsTheIpv6TextForms) {
  const struct {
    std::string_view text;
    V6Bytes bytes;
  } cases[] = {
      {"2001:0db8:0:0:0:0:0:1", v6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1})},
      {"2001:DB8:0:0:8:800:200C:417A", v6({0x2001, 0xdb8, 0, 0, 8, 0x800, 0x200c, 0x417a})},
      {"1:2:3:4:5:6:7:8", v6({1, 2, 3, 4, 5, 6, 7, 8})},
      {"::", v6({0, 0, 0, 0, 0, 0, 0, 0})},
      {"::1", v6({0, 0, 0, 0, 0, 0, 0, 1})},
      {"1::", v6({1, 0, 0, 0, 0, 0, 0, 0})},
      {"ff01::101", v6({0xff01, 0, 0, 0, 0, 0, 0, 0x101})},
      {"1:2:3:4:5:6:7::", v6({1, 2, 3, 4, 5, 6, 7, 0})},  // "::" for a single group
      {"::2:3:4:5:6:7:8", v6({0, 2, 3, 4, 5, 6, 7, 8})},
      {"1::8", v6({1, 0, 0, 0, 0, 0, 0, 8})},
      {"0000:0000:0000:0000:0000:0000:0000:0001", v6({0, 0, 0, 0, 0, 0, 0, 1})},
      // A dotted tail stands for the last two groups.
      {"::ffff:192.0.2.1", v6({0, 0, 0, 0, 0, 0xffff, 0xc000, 0x0201})},
      {"::13.1.68.3", v6({0, 0, 0, 0, 0, 0, 0x0d01, 0x4403})},
      {"0:0:0:0:0:0:13.1.68.3", v6({0, 0, 0, 0, 0, 0, 0x0d01, 0x4403})},
      {"1:2:3:4:5:6:0.0.0.0", v6({1, 2, 3, 4, 5, 6, 0, 0})},
      {"64:ff9b::192.0.2.33", v6({0x64, 0xff9b, 0, 0, 0, 0, 0xc000, 0x0221})},
  };
  for (const auto& c : cases) {
    const auto address = parse_ip_literal(c.text);
    ASSERT_TRUE(address.has_value()) << c.text;
    ASSERT_TRUE(address->is_v6()) << c.text;
    // Comparing bytes lets different spellings share one expected value, whatever their letter
    // case or leading zeros.
    EXPECT_EQ(address->to_v6().to_bytes(), c.bytes) << c.text;
  }
}

TEST(ParseIpLiteral, RefusesEverythingThatIsNotALiteralAddress) {
  const std::string_view cases[] = {
      "",
      "example.com",
      "localhost",
      // IPv4: leading zeros, out of range, wrong number of parts, other characters.
      "127.000.0.1",
      "01.2.3.4",
      "1.2.3.04",
      "256.0.0.1",
      "1.2.3",
      "1.2.3.4.5",
      "1.2.3.4.",
      ".1.2.3.4",
      "1..3.4",
      "1234.1.1.1",
      "+1.2.3.4",
      " 1.2.3.4",
      "1.2.3.4 ",
      "0x7f.0.0.1",
      "127.1",
      "192.0.2.1:443",
      // IPv6: groups, "::", dotted tails, decorations.
      ":",
      ":::",
      ":1::",
      "1::2:",
      "1:2:3:4:5:6:7",
      "1:2:3:4:5:6:7:8:9",
      "1:2:3:4:5:6:7:8::",
      "::1:2:3:4:5:6:7:8",
      "1::2::3",
      "12345::",
      "1:2:3:4:5:6:7:g",
      "::1.2.3",
      "::1.2.3.04",
      "::256.0.0.1",
      "1.2.3.4::",
      "::1.2.3.4:5",
      "1:2:3:4:5:6:7:1.2.3.4",
      "1:2:3:4:5:1.2.3.4",
      "[::1]",
      "fe80::1%eth0",
      "fe80::1%1",
      "[::1]:443",
      "::1 ",
  };
  for (const auto text : cases) {
    // The quotes make the empty text and leading or trailing spaces visible in a failure message.
    EXPECT_FALSE(parse_ip_literal(text).has_value()) << '"' << text << '"';
  }
}

// In 2001:0:0:1:0:0:0:1 the zero runs have lengths 2 and 3, so the second is shortened, while
// 2001:db8:0:0:1:0:0:1 has two runs of 2 and shortens the first. The dotted tail needs exactly
// five zero groups and then ffff; the entries with ffff one group earlier, or with fffe, are near
// misses that must stay hexadecimal.
TEST(FormatIpv6, WritesTheRfc5952Form) {
  const struct {
    V6Bytes bytes;
    std::string_view text;
  } cases[] = {
      {v6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}), "2001:db8::1"},
      {v6({0, 0, 0, 0, 0, 0, 0, 0}), "::"},
      {v6({0, 0, 0, 0, 0, 0, 0, 1}), "::1"},
      {v6({1, 0, 0, 0, 0, 0, 0, 0}), "1::"},
      {v6({0x2001, 0xdb8, 0xaaaa, 0xbbbb, 0xcccc, 0xdddd, 0xeeee, 0xffff}),
       "2001:db8:aaaa:bbbb:cccc:dddd:eeee:ffff"},
      // Leading zeros dropped, lower case.
      {v6({0x2001, 0x0db8, 0x00ab, 0x000c, 0xABCD, 0, 0, 0x0001}), "2001:db8:ab:c:abcd::1"},
      // A single zero group is not shortened.
      {v6({0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}), "2001:db8:0:1:1:1:1:1"},
      {v6({1, 2, 3, 4, 5, 6, 7, 0}), "1:2:3:4:5:6:7:0"},
      {v6({0, 1, 2, 3, 4, 5, 6, 7}), "0:1:2:3:4:5:6:7"},
      // The longest run wins; on a tie the first.
      {v6({0x2001, 0, 0, 1, 0, 0, 0, 1}), "2001:0:0:1::1"},
      {v6({0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}), "2001:db8::1:0:0:1"},
      {v6({1, 0, 0, 2, 0, 0, 3, 4}), "1::2:0:0:3:4"},
      {v6({0, 0, 1, 0, 0, 0, 0, 0}), "0:0:1::"},
      // IPv4-mapped: dotted tail.
      {v6({0, 0, 0, 0, 0, 0xffff, 0xc000, 0x0201}), "::ffff:192.0.2.1"},
      {v6({0, 0, 0, 0, 0, 0xffff, 0, 0}), "::ffff:0.0.0.0"},
      // Other addresses with an IPv4 address in their low 32 bits are written in hexadecimal
      // (the C library's inet_ntop writes the first two as "::1.2.3.4" and "::13.1.68.3").
      {v6({0, 0, 0, 0, 0, 0, 0x0102, 0x0304}), "::102:304"},
      {v6({0, 0, 0, 0, 0, 0, 0x0d01, 0x4403}), "::d01:4403"},
      {v6({0, 0, 0, 0, 0xffff, 0, 0x0102, 0x0304}), "::ffff:0:102:304"},
      {v6({0, 0, 0, 0, 0, 0xfffe, 0x0102, 0x0304}), "::fffe:102:304"},
      {v6({0x64, 0xff9b, 0, 0, 0, 0, 0xc000, 0x0221}), "64:ff9b::c000:221"},
  };
  for (const auto& c : cases) {
    // The address is built from bytes, so a fault in the parser cannot hide one in the formatter.
    EXPECT_EQ(format_ipv6(asio::ip::address_v6(c.bytes)), c.text) << c.text;
  }
}

// Texts added here must already be canonical: "2001:0db8:0:0:0:0:0:1" parses too, but comes back
// as "2001:db8::1" and would fail the comparison.
TEST(FormatIpv6, ReadsBackWhatItWrites) {
  const std::string_view texts[] = {"2001:db8::1",      "::",        "::1",
                                    "::ffff:192.0.2.1", "::102:304", "1:2:3:4:5:6:7:0",
                                    "2001:0:0:1::1"};
  for (const auto text : texts) {
    const auto address = parse_ip_literal(text);
    ASSERT_TRUE(address.has_value()) << text;
    EXPECT_EQ(format_ip(*address), text);
  }
}

TEST(FormatIpv6, LeavesTheScopeIdentifierOut) {
  // The second argument is the scope identifier, which Asio's own to_string would append after a
  // "%". The parser refuses such a suffix, so leaving it out keeps the output readable by
  // parse_ip_literal.
  asio::ip::address_v6 address(v6({0xfe80, 0, 0, 0, 0, 0, 0, 1}), 3);
  EXPECT_EQ(format_ipv6(address), "fe80::1");
}

// The zeros that belong to a number have to stay: 0 is written as one digit and 100 keeps both of
// its zeros.
TEST(FormatIpv4, WritesDottedDecimalWithoutLeadingZeros) {
  EXPECT_EQ(format_ipv4(asio::ip::address_v4({192, 0, 2, 10})), "192.0.2.10");
  EXPECT_EQ(format_ipv4(asio::ip::address_v4({0, 0, 0, 0})), "0.0.0.0");
  EXPECT_EQ(format_ipv4(asio::ip::address_v4({10, 0, 100, 255})), "10.0.100.255");
}

}  // namespace
}  // namespace quillon::net
