// SPDX-License-Identifier: MIT
#include "command_line/values.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "support/fixtures.hpp"

namespace quillon::cli {
namespace {

using test::COUNTING_KEY_BASE64;
using test::COUNTING_KEY_WITHOUT_PADDING;
using test::SIXTEEN_BYTE_KEY_BASE64;

// Zero in any spelling has its own message, so "+0" and "0000" must be read as numbers first; this
// also shows that one leading plus sign is accepted. Every other refusal quotes the input
// unchanged, spaces included. 65536 is one past the largest port, and the twenty nines do not fit
// even 64 bits.
TEST(ParsePort, RefusesWhatIsNotAPortWithTheTextItself) {
  const struct {
    std::string_view text;
    std::string_view message;
  } cases[] = {
      {"0", "port cannot be 0"},
      {"+0", "port cannot be 0"},
      {"0000", "port cannot be 0"},
      {"65536", "invalid port '65536'"},
      {"99999999999999999999", "invalid port '99999999999999999999'"},
      {"", "invalid port ''"},
      {"+", "invalid port '+'"},
      {"-", "invalid port '-'"},
      {"-1", "invalid port '-1'"},
      {"++1", "invalid port '++1'"},
      {" 443", "invalid port ' 443'"},
      {"443 ", "invalid port '443 '"},
      {"4_43", "invalid port '4_43'"},
      {"0x1bb", "invalid port '0x1bb'"},
  };
  for (const auto& c : cases) {
    const auto port = parse_port(c.text);
    // Stops at the first accepted text, because a result that holds a port has no error to compare
    // below. The streamed text tells which row failed.
    ASSERT_FALSE(port.has_value()) << c.text;
    EXPECT_EQ(port.error(), c.message);
  }
}

TEST(ParseKey, ReturnsTheThirtyTwoBytes) {
  EXPECT_EQ(parse_key(COUNTING_KEY_BASE64), test::key_from(0));
}

// Decoding comes before the length check, so text that is valid base64 but too short or too long
// gets the length message. The empty text decodes to 0 bytes and lands there too. Decoder messages
// give the character code and a zero-based offset: a space (32) after the 44 symbols of the key is
// at offset 44.
TEST(ParseKey, RefusesWithTheDecoderMessageOrTheLength) {
  const struct {
    // Owns its text, since two rows are built by concatenation and a view of those temporaries
    // would dangle once the array is initialised.
    std::string text;
    std::string_view message;
  } cases[] = {
      {COUNTING_KEY_WITHOUT_PADDING, "invalid base64 key: Invalid padding"},
      {std::string(COUNTING_KEY_BASE64) + "=", "invalid base64 key: Invalid padding"},
      {std::string(COUNTING_KEY_BASE64) + " ", "invalid base64 key: Invalid symbol 32, offset 44."},
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh-=",
       "invalid base64 key: Invalid symbol 45, offset 42."},
      // "9" = 111101 ends a group of three: its low 2 bits carry no data and must be zero.
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh9=",
       "invalid base64 key: Invalid last symbol 57, offset 42."},
      {"AAECA", "invalid base64 key: Invalid input length: 5"},
      {SIXTEEN_BYTE_KEY_BASE64, "WireGuard key must be 32 bytes, got 16"},
      {"", "WireGuard key must be 32 bytes, got 0"},
      // 33 bytes: 44 symbols, no padding.
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "WireGuard key must be 32 bytes, got 33"},
  };
  for (const auto& c : cases) {
    const auto key = parse_key(c.text);
    ASSERT_FALSE(key.has_value()) << c.text;
    EXPECT_EQ(key.error(), c.message);
  }
}

// The text is read as a signed 64-bit integer before the 32-bit range is applied. Thus
// 9223372036854775807 is still reported as out of range, while one more is too large to read at
// all; the negative end mirrors this.
TEST(ParseFwmark, RefusesNonIntegersAndValuesOutOfRange) {
  const struct {
    std::string_view text;
    std::string_view message;
  } cases[] = {
      {"4294967296", "4294967296 is not in the range 0 to 4294967295"},
      {"-1", "-1 is not in the range 0 to 4294967295"},
      {"9223372036854775807", "9223372036854775807 is not in the range 0 to 4294967295"},
      {"-9223372036854775808", "-9223372036854775808 is not in the range 0 to 4294967295"},
      {"9223372036854775808", "number too large for a 64-bit integer"},
      {"-9223372036854775809", "number too small for a 64-bit integer"},
      {"", "an empty text is not an integer"},
      {"+", "invalid digit found in the text"},
      {"-", "invalid digit found in the text"},
      {"0x10", "invalid digit found in the text"},
      {"1 ", "invalid digit found in the text"},
  };
  for (const auto& c : cases) {
    const auto mark = parse_fwmark(c.text);
    ASSERT_FALSE(mark.has_value()) << c.text;
    EXPECT_EQ(mark.error(), c.message);
  }
}

TEST(ParseLwoVersion, MatchesThePossibleValuesExactly) {
  EXPECT_EQ(parse_lwo_version("v1"), LwoVersion::V1);
  EXPECT_EQ(parse_lwo_version("v2"), LwoVersion::V2);
  // No case folding, trimming or bare digit is accepted.
  for (const char* text : {"V1", "V2", "1", "v3", "", " v1"}) {
    EXPECT_FALSE(parse_lwo_version(text).has_value()) << text;
  }
}

TEST(ParseServer, RefusesNonLiteralsWithOneMessage) {
  EXPECT_EQ(parse_server("example.com").error(), "invalid IP address syntax");
  // Leading zeros in an octet are refused, not normalised to 127.0.0.1.
  EXPECT_EQ(parse_server("127.000.0.1").error(), "invalid IP address syntax");
  EXPECT_TRUE(parse_server("192.0.2.1")->is_v4());
  // An IPv4-mapped address keeps its IPv6 family and is not unwrapped to 192.0.2.1.
  EXPECT_TRUE(parse_server("::ffff:192.0.2.1")->is_v6());
}

}  // namespace
}  // namespace quillon::cli
