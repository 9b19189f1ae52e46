// SPDX-License-Identifier: MIT
#include "common/content.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace quillon::bench {
namespace {

// Key bytes 00 01 02 ... 1f.
constexpr const char* KEY = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

// Plain 40-byte datagram, sequence 1: type 4, reserved 00 00 00, receiver index 11 22 33 44,
// counter 1 (little-endian), payload bytes i*7+1 for i = 16..31, then the sequence 1 again at
// offset 32.
const std::vector<std::uint8_t> PLAIN_40 = {
    0x04, 0x00, 0x00, 0x00, 0x11, 0x22, 0x33, 0x44, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x71, 0x78, 0x7f, 0x86, 0x8d, 0x94, 0x9b, 0xa2, 0xa9, 0xb0, 0xb7, 0xbe,
    0xc5, 0xcc, 0xd3, 0xda, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

// The caller picks the sequence and the random byte, so the result is repeatable and can be
// compared with literal bytes.
std::vector<std::uint8_t> filled(const char* content_text, std::size_t size, std::uint64_t seq,
                                 std::uint8_t random_byte) {
  auto content = parse_content(content_text);
  EXPECT_TRUE(content.has_value());
  std::vector<std::uint8_t> datagram(size);
  fill_datagram(*content, datagram, seq, random_byte);
  return datagram;
}

TEST(Content, AWireGuardDatagramCarriesTheTransportHeaderAndTheSequenceTwice) {
  EXPECT_EQ(filled("wg", 40, 1, 0), PLAIN_40);
}

// Byte 16 shows the rule: 0x71 XOR 0x10 = 0x61. In byte 1 the mark replaces the XOR result: 0x05
// OR 0x80 = 0x85.
TEST(Content, TheLwoV1DisguiseXorsTheFirst32BytesWithTheKeyAndMarksByteOne) {
  // Byte i XOR K[i] = i for i < 32; byte 1 = random 0x05 OR 0x80; bytes 32.. unchanged.
  const std::vector<std::uint8_t> expected = {
      0x04, 0x85, 0x02, 0x03, 0x15, 0x27, 0x35, 0x43, 0x09, 0x09, 0x0a, 0x0b, 0x0c, 0x0d,
      0x0e, 0x0f, 0x61, 0x69, 0x6d, 0x95, 0x99, 0x81, 0x8d, 0xb5, 0xb1, 0xa9, 0xad, 0xa5,
      0xd9, 0xd1, 0xcd, 0xc5, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(filled(std::string("lwo-v1:").append(KEY).c_str(), 40, 1, 0x05), expected);
}

TEST(Content, TheLwoV2DisguiseXorsSixteenBytesWithTheLengthKeyedStreamAndTagsByteOne) {
  // N = 40: S(j) = K[j] + 40 + j = 0x28 + 2j for j < 16; tag = 0x40 | ((0 + 40) & 0x3f) = 0x68.
  std::vector<std::uint8_t> expected = PLAIN_40;
  // Byte 4 is 0x11 XOR (0x28 + 8) = 0x21. Byte 1 holds the tag, in which the random byte 0x05
  // leaves no trace, unlike in v1.
  const std::vector<std::uint8_t> head = {0x2c, 0x68, 0x2c, 0x2e, 0x21, 0x10, 0x07, 0x72,
                                          0x39, 0x3a, 0x3c, 0x3e, 0x40, 0x42, 0x44, 0x46};
  std::copy(head.begin(), head.end(), expected.begin());
  EXPECT_EQ(filled(std::string("lwo-v2:").append(KEY).c_str(), 40, 1, 0x05), expected);
}

TEST(Content, EachContentPassesItsOwnCheckAndFailsTheOthers) {
  const std::string v1 = std::string("lwo-v1:") + KEY;
  const std::string v2 = std::string("lwo-v2:") + KEY;
  struct Case {
    std::string made_as;
    std::string checked_as;
    bool passes;
  };
  // With the same key the two disguises still differ in byte 1: v1 sets its top bit (0x33 OR 0x80
  // = 0xb3 here), while a v2 tag lies between 0x40 and 0x7f.
  const Case cases[] = {
      {"wg", "wg", true}, {v1, v1, true},        {v2, v2, true},    {v1, "wg", false},
      {v2, "wg", false},  {"wg", v1, false},     {"wg", v2, false}, {v1, v2, false},
      {v2, v1, false},    {"zero", "wg", false},
  };
  for (const auto& c : cases) {
    for (const std::size_t size : {64u, 1420u}) {
      auto check = parse_content(c.checked_as);
      ASSERT_TRUE(check.has_value());
      EXPECT_EQ(check_datagram(*check, filled(c.made_as.c_str(), size, 7, 0x33)), c.passes)
          << c.made_as << " checked as " << c.checked_as << ", " << size << " bytes";
    }
  }
}

TEST(Content, AV2DatagramWithAnAlteredReservedByteOrLengthFailsTheCheck) {
  const std::string v2 = std::string("lwo-v2:") + KEY;
  const auto check = *parse_content(v2);
  auto altered = filled(v2.c_str(), 64, 3, 0);
  // Reserved bytes are zero before the disguise, so this bit comes out as 1 once the stream is
  // removed, though length and tag still agree.
  altered[2] ^= 1;
  EXPECT_FALSE(check_datagram(check, altered));
  auto longer = filled(v2.c_str(), 64, 3, 0);
  // The stream depends on the length: byte 0 was made as 0x04 XOR 0x40 = 0x44 for 64 bytes, but
  // for 65 the stream byte is 0x41, and 0x44 XOR 0x41 = 0x05 is not type 4.
  longer.push_back(0);
  EXPECT_FALSE(check_datagram(check, longer));
}

TEST(Content, RestampingGivesTheSameBytesAsAFreshFill) {
  for (const std::string& text : {std::string("zero"), std::string("wg"),
                                  std::string("lwo-v1:") + KEY, std::string("lwo-v2:") + KEY}) {
    const auto content = *parse_content(text);
    // In the wg layout 8 bytes end before the counter, 20 hold the counter only, 36 cut the second
    // copy of the sequence in half, and 40 just hold both.
    for (const std::size_t size : {8u, 20u, 36u, 40u, 64u, 1420u}) {
      std::vector<std::uint8_t> datagram(size);
      fill_datagram(content, datagram, 1, 0x11);
      // Every byte of the new sequence differs from the old one in its place, and so does the
      // random byte, so anything left from the first fill shows up.
      restamp_datagram(content, datagram, 0x0102030405060708ULL, 0x22);
      std::vector<std::uint8_t> fresh(size);
      fill_datagram(content, fresh, 0x0102030405060708ULL, 0x22);
      EXPECT_EQ(datagram, fresh) << text << ", " << size << " bytes";
    }
  }
}

TEST(Content, TheSequenceIsReadBehindTheTransformedBytesOrFromThePlainCounter) {
  EXPECT_EQ(read_seq(filled(("lwo-v1:" + std::string(KEY)).c_str(), 1420, 99, 0)), 99u);
  // Too short for the copy at offset 32, so the value comes from the counter at offset 8, which wg
  // leaves in clear.
  EXPECT_EQ(read_seq(filled("wg", 20, 42, 0)), 42u);
  // The counter takes bytes 8 to 15, so 15 bytes cut off its last one.
  EXPECT_EQ(read_seq(filled("wg", 15, 42, 0)), std::nullopt);
}

TEST(Content, KeysAndContentNamesAreParsedStrictly) {
  EXPECT_TRUE(decode_key(KEY).has_value());
  EXPECT_EQ((*decode_key(KEY))[31], 0x1f);
  // Well-formed base64, but it decodes to three bytes where a key has 32.
  EXPECT_FALSE(decode_key("AAEC").has_value());
  EXPECT_FALSE(decode_key("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh*=").has_value());
  EXPECT_FALSE(parse_content("lwo-v3:" + std::string(KEY)).has_value());
  EXPECT_TRUE(parse_check("none").has_value());
  EXPECT_FALSE(parse_check("nothing").has_value());
}

}  // namespace
}  // namespace quillon::bench
