// SPDX-License-Identifier: MIT
#include "obfuscators/lwo/v1.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace quillon::lwo::v1 {
namespace {

using Bytes = std::vector<std::uint8_t>;

// K[i] = 0x10 + i.
constexpr WireGuardKey KEY = [] {
  WireGuardKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0x10 + i);
  return key;
}();

// A plain message of `n` bytes: type byte, reserved byte 1 = 0, then 0xFF everywhere.
Bytes plain(std::uint8_t type, std::size_t n) {
  Bytes bytes(n, 0xFF);
  if (n > 0) bytes[0] = type;
  if (n > 1) bytes[1] = 0;
  return bytes;
}

// A 148-byte handshake initiation (plain(1, 148)) obfuscated with KEY and random byte 0x00:
//   byte 0 = 0x01 ^ K[0] = 0x11; byte 1 = 0x00 | 0x80 = 0x80;
//   byte i (2..147) = 0xFF ^ K[i mod 32] = 0xFF ^ (0x10 + i mod 32) = 0xEF - (i mod 32),
// so every 32-byte row runs 0xEF down to 0xD0: the key repeats at 32, 64, 96 and 128.
constexpr std::array<std::uint8_t, 148> INITIATION_WIRE = {
    0x11, 0x80, 0xED, 0xEC, 0xEB, 0xEA, 0xE9, 0xE8, 0xE7, 0xE6, 0xE5, 0xE4, 0xE3, 0xE2, 0xE1,
    0xE0, 0xDF, 0xDE, 0xDD, 0xDC, 0xDB, 0xDA, 0xD9, 0xD8, 0xD7, 0xD6, 0xD5, 0xD4, 0xD3, 0xD2,
    0xD1, 0xD0, 0xEF, 0xEE, 0xED, 0xEC, 0xEB, 0xEA, 0xE9, 0xE8, 0xE7, 0xE6, 0xE5, 0xE4, 0xE3,
    0xE2, 0xE1, 0xE0, 0xDF, 0xDE, 0xDD, 0xDC, 0xDB, 0xDA, 0xD9, 0xD8, 0xD7, 0xD6, 0xD5, 0xD4,
    0xD3, 0xD2, 0xD1, 0xD0, 0xEF, 0xEE, 0xED, 0xEC, 0xEB, 0xEA, 0xE9, 0xE8, 0xE7, 0xE6, 0xE5,
    0xE4, 0xE3, 0xE2, 0xE1, 0xE0, 0xDF, 0xDE, 0xDD, 0xDC, 0xDB, 0xDA, 0xD9, 0xD8, 0xD7, 0xD6,
    0xD5, 0xD4, 0xD3, 0xD2, 0xD1, 0xD0, 0xEF, 0xEE, 0xED, 0xEC, 0xEB, 0xEA, 0xE9, 0xE8, 0xE7,
    0xE6, 0xE5, 0xE4, 0xE3, 0xE2, 0xE1, 0xE0, 0xDF, 0xDE, 0xDD, 0xDC, 0xDB, 0xDA, 0xD9, 0xD8,
    0xD7, 0xD6, 0xD5, 0xD4, 0xD3, 0xD2, 0xD1, 0xD0, 0xEF, 0xEE, 0xED, 0xEC, 0xEB, 0xEA, 0xE9,
    0xE8, 0xE7, 0xE6, 0xE5, 0xE4, 0xE3, 0xE2, 0xE1, 0xE0, 0xDF, 0xDE, 0xDD, 0xDC,
};

TEST(LwoV1Obfuscate, DisguisesAHandshakeInitiationWithTheKeyRepeatedPast32Bytes) {
  Bytes datagram = plain(1, 148);
  obfuscate(datagram, KEY, 0x00);
  EXPECT_EQ(datagram, Bytes(INITIATION_WIRE.begin(), INITIATION_WIRE.end()));
}

TEST(LwoV1Obfuscate, DisguisesAKeepaliveWhole) {
  // Type 4, 32 bytes, random 0x35: byte 0 = 0x04 ^ 0x10, byte 1 = 0x35 | 0x80, the rest as in
  // the first row of INITIATION_WIRE.
  const Bytes expected = {
      0x14, 0xB5, 0xED, 0xEC, 0xEB, 0xEA, 0xE9, 0xE8, 0xE7, 0xE6, 0xE5,
      0xE4, 0xE3, 0xE2, 0xE1, 0xE0, 0xDF, 0xDE, 0xDD, 0xDC, 0xDB, 0xDA,
      0xD9, 0xD8, 0xD7, 0xD6, 0xD5, 0xD4, 0xD3, 0xD2, 0xD1, 0xD0,
  };
  Bytes datagram = plain(4, 32);
  obfuscate(datagram, KEY, 0x35);
  EXPECT_EQ(datagram, expected);
}

struct TypeCase {
  std::uint8_t type;
  std::size_t prefix;
  std::uint8_t wire_type;  // type ^ K[0]
};
constexpr TypeCase TYPES[] = {{1, 148, 0x11}, {2, 92, 0x12}, {3, 64, 0x13}, {4, 32, 0x14}};

TEST(LwoV1Obfuscate, ChangesEachTypeFromItsPrefixLengthOnAndOnlyItsPrefix) {
  for (const auto& c : TYPES) {
    SCOPED_TRACE(testing::Message() << "type " << int{c.type});
    EXPECT_EQ(prefix_length(c.type), c.prefix);

    // At the prefix length and 40 bytes past it: the prefix as in INITIATION_WIRE, the tail
    // untouched.
    Bytes datagram = plain(c.type, c.prefix + 40);
    obfuscate(datagram, KEY, 0x00);
    Bytes expected(INITIATION_WIRE.begin(), INITIATION_WIRE.begin() + c.prefix);
    expected[0] = c.wire_type;
    expected.resize(c.prefix + 40, 0xFF);
    EXPECT_EQ(datagram, expected);

    // One byte short of the prefix: unchanged, byte 1 included.
    const Bytes short_plain = plain(c.type, c.prefix - 1);
    Bytes short_datagram = short_plain;
    EXPECT_FALSE(obfuscates(short_datagram));
    obfuscate(short_datagram, KEY, 0x55);
    EXPECT_EQ(short_datagram, short_plain);
  }
}

TEST(LwoV1Obfuscate, LeavesEmptyAndUnknownTypesUnchanged) {
  for (const std::uint8_t type : {0x00, 0x05, 0x11, 0xFF}) {
    const Bytes original = plain(type, 200);
    Bytes datagram = original;
    EXPECT_FALSE(obfuscates(datagram));
    obfuscate(datagram, KEY, 0x12);
    EXPECT_EQ(datagram, original) << "type " << int{type};
  }
  Bytes empty;
  EXPECT_FALSE(obfuscates(empty));
  obfuscate(empty, KEY, 0x12);
  EXPECT_TRUE(empty.empty());
}

TEST(LwoV1Obfuscate, PutsTheRandomByteInByte1WithBit7Set) {
  const std::pair<std::uint8_t, std::uint8_t> cases[] = {
      {0x00, 0x80}, {0x35, 0xB5}, {0x7F, 0xFF}, {0x80, 0x80}, {0xFF, 0xFF}};
  for (const auto& [random, byte1] : cases) {
    Bytes datagram = plain(4, 32);
    obfuscate(datagram, KEY, random);
    EXPECT_EQ(datagram[1], byte1) << "random " << int{random};
  }
}

TEST(LwoV1Obfuscate, TwoObfuscationsDifferOnlyInBits0To6OfByte1) {
  Bytes a = plain(2, 92);
  Bytes b = a;
  obfuscate(a, KEY, 0x00);
  obfuscate(b, KEY, 0x7F);
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i] ^ b[i], i == 1 ? 0x7F : 0x00) << "byte " << i;
  }
}

TEST(LwoV1Deobfuscate, RestoresEachTypeWhateverByte1Carried) {
  for (const auto& c : TYPES) {
    for (const std::uint8_t byte1 : {0x80, 0xC3, 0x00}) {
      Bytes datagram(INITIATION_WIRE.begin(), INITIATION_WIRE.begin() + c.prefix);
      datagram[0] = c.wire_type;
      datagram[1] = byte1;
      datagram.resize(c.prefix + 40, 0xFF);
      deobfuscate(datagram, KEY);
      EXPECT_EQ(datagram, plain(c.type, c.prefix + 40))
          << "type " << int{c.type} << ", byte 1 " << int{byte1};
    }
  }
}

TEST(LwoV1Deobfuscate, ForwardsWhatItDoesNotRecogniseAsItCame) {
  // 0x10 ^ K[0] = 0 and 0x15 ^ K[0] = 5: no known type. 0x01 ^ K[0] = 0x11: neither.
  for (const std::uint8_t byte0 : {0x10, 0x15, 0x01}) {
    Bytes datagram(200, 0xA7);
    datagram[0] = byte0;
    const Bytes original = datagram;
    deobfuscate(datagram, KEY);
    EXPECT_EQ(datagram, original) << "byte 0 " << int{byte0};
  }
  // Wire type 1 (0x11) one byte short of its prefix.
  Bytes short_initiation(INITIATION_WIRE.begin(), INITIATION_WIRE.begin() + 147);
  const Bytes original = short_initiation;
  deobfuscate(short_initiation, KEY);
  EXPECT_EQ(short_initiation, original);

  Bytes empty;
  deobfuscate(empty, KEY);
  EXPECT_TRUE(empty.empty());
}

TEST(LwoV1RoundTrip, GivesBackEveryPlainMessageWhateverTheRandomByte) {
  for (const auto& c : TYPES) {
    for (const std::size_t n : {c.prefix, c.prefix + 1, std::size_t{1400}}) {
      Bytes original(n);
      for (std::size_t i = 0; i < n; ++i) original[i] = static_cast<std::uint8_t>(i * 7 + 3);
      original[0] = c.type;
      original[1] = 0;
      for (const std::uint8_t random : {0x00, 0x5A, 0xFF}) {
        Bytes datagram = original;
        obfuscate(datagram, KEY, random);
        EXPECT_NE(datagram, original);
        deobfuscate(datagram, KEY);
        EXPECT_EQ(datagram, original) << "type " << int{c.type} << ", length " << n;
      }
    }
  }
}

}  // namespace
}  // namespace quillon::lwo::v1
