// SPDX-License-Identifier: MIT
#include "platform/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillon {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

TEST(Base64Decode, DecodesTheTestVectorsOfTheStandard) {
  // RFC 4648 section 10.
  const struct {
    std::string_view encoded;
    std::string_view decoded;
  } cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYg==", "foob"},
      {"Zm9vYmE=", "fooba"},
      {"Zm9vYmFy", "foobar"},
  };
  for (const auto& c : cases) {
    const auto decoded = base64_decode(c.encoded);
    ASSERT_TRUE(decoded.has_value()) << c.encoded << ": " << decoded.error();
    EXPECT_EQ(*decoded, bytes_of(c.decoded)) << c.encoded;
  }
}

TEST(Base64Decode, DecodesEverySymbolOfTheAlphabetToItsValue) {
  // The 64 symbols in order carry the values 0..63; four of them make three bytes:
  // ABCD = 000000 000001 000010 000011 = 00 10 83.
  const auto decoded =
      base64_decode("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
  ASSERT_TRUE(decoded.has_value());
  ASSERT_EQ(decoded->size(), 48u);
  EXPECT_EQ((*decoded)[0], 0x00);
  EXPECT_EQ((*decoded)[1], 0x10);
  EXPECT_EQ((*decoded)[2], 0x83);
  // "89+/" = 60 61 62 63 = 111100 111101 111110 111111 = f3 df bf.
  EXPECT_EQ((*decoded)[45], 0xf3);
  EXPECT_EQ((*decoded)[46], 0xdf);
  EXPECT_EQ((*decoded)[47], 0xbf);
}

TEST(Base64Decode, DecodesA32ByteKey) {
  // Bytes 0..31: 00 01 02 = 000000 000000 000100 000010 = "AAEC"; the last two bytes 1e 1f =
  // 000111 100001 1111(00) = "Hh8" and one "=".
  const auto decoded = base64_decode("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");
  ASSERT_TRUE(decoded.has_value());
  std::vector<std::uint8_t> expected(32);
  for (int i = 0; i < 32; ++i) expected[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(*decoded, expected);
}

TEST(Base64Decode, RefusesMalformedTextWithTheMessageOfTheFirstFailingCheck) {
  const struct {
    std::string_view text;
    std::string_view message;
  } cases[] = {
      // Symbols, by position: whitespace, the URL-safe alphabet, a non-ASCII byte, a byte after
      // the padding.
      {"Zm9v\n", "Invalid symbol 10, offset 4."},
      {"Zm 9v", "Invalid symbol 32, offset 2."},
      {"Zm9-", "Invalid symbol 45, offset 3."},
      {"Zm9_", "Invalid symbol 95, offset 3."},
      {"Zm\xc3\xa9", "Invalid symbol 195, offset 2."},
      {"Zg==\n", "Invalid symbol 10, offset 4."},
      {"Zm9vY\n", "Invalid symbol 10, offset 5."},  // a symbol error comes before the length
      // One symbol over after the last group of four; N is the whole text's length.
      {"Zm9vY", "Invalid input length: 5"},
      {"Z", "Invalid input length: 1"},
      {"Zm9vY===", "Invalid input length: 8"},
      // Non-zero bits in the part of the last symbol that carries no data: "h" = 100001 in a
      // group of two keeps 4 bits over (0001); "9" = 111101 in a group of three keeps 2 (01).
      {"Zh==", "Invalid last symbol 104, offset 1."},
      {"Zm9=", "Invalid last symbol 57, offset 2."},
      {"Zh", "Invalid last symbol 104, offset 1."},  // checked before the missing padding
      // Padding missing, short, extra, or not at the end.
      {"Zg", "Invalid padding"},
      {"Zg=", "Invalid padding"},
      {"Zg===", "Invalid padding"},
      {"Zm8", "Invalid padding"},
      {"Zm8==", "Invalid padding"},
      {"Zm9v=", "Invalid padding"},
      {"Zm9v====", "Invalid padding"},
      {"=", "Invalid padding"},
      {"====", "Invalid padding"},
      {"=Zm9v", "Invalid padding"},
      {"Zg==Zg==", "Invalid padding"},
      {"Zm=8", "Invalid padding"},
  };
  for (const auto& c : cases) {
    const auto decoded = base64_decode(c.text);
    ASSERT_FALSE(decoded.has_value()) << c.text;
    EXPECT_EQ(decoded.error(), c.message) << c.text;
  }
}

}  // namespace
}  // namespace quillon
