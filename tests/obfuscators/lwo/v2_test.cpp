// SPDX-License-Identifier: MIT
#include "obfuscators/lwo/v2.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace quillon::lwo::v2 {
namespace {

using Bytes = std::vector<std::uint8_t>;

// KEY_A: K[i] = -i mod 256 (0x00, 0xFF, 0xFE, ... 0xE1). Then K[j mod 32] + j is
// 32 * floor(j / 32) mod 256, so the key stream is S(j) = N + 32 * floor(j / 32): N for bytes
// 0 to 31, N + 0x20 for 32 to 63, and so on. K[0] = 0, so the tag is 0x40 | (N & 0x3F).
constexpr WireGuardKey KEY_A = [] {
  WireGuardKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0x100 - i);
  return key;
}();
std::uint8_t stream_a(std::size_t n, std::size_t j) {
  return static_cast<std::uint8_t>(n + 32 * (j / 32));
}
std::uint8_t tag_a(std::size_t n) {
  return static_cast<std::uint8_t>(0x40 | (n & 0x3F));
}

// KEY_B: K[i] = 0x10 + i. S(j) = 0x10 + (j mod 32) + N + j, tag 0x40 | ((0x10 + N) & 0x3F).
constexpr WireGuardKey KEY_B = [] {
  WireGuardKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0x10 + i);
  return key;
}();

// A plain WireGuard message: type, three reserved zero bytes, then `fill`.
Bytes plain(std::uint8_t type, std::size_t n, std::uint8_t fill = 0xFF) {
  Bytes bytes(n, fill);
  for (std::size_t i = 0; i < n && i < 4; ++i) bytes[i] = 0;
  if (n > 0) bytes[0] = type;
  return bytes;
}

HandshakeRandom padding_of(std::uint8_t length_draw) {
  HandshakeRandom random;
  random.length_draw = length_draw;
  for (std::size_t k = 0; k < random.bytes.size(); ++k)
    random.bytes[k] = static_cast<std::uint8_t>(k);
  return random;
}

// Obfuscates `datagram` in a buffer of `capacity` bytes; returns what would be sent.
Bytes obfuscated(const Bytes& datagram, const WireGuardKey& key, const HandshakeRandom& random,
                 std::size_t capacity = 65535) {
  Bytes buffer(capacity, 0xEE);
  std::copy(datagram.begin(), datagram.end(), buffer.begin());
  const std::size_t m = obfuscate(buffer, datagram.size(), key, random);
  EXPECT_LE(m, capacity);
  buffer.resize(m);
  return buffer;
}

// The wire form under KEY_A of `plain`, padded with `padding`, worked out from S(j) above.
Bytes wire_a(Bytes plain, std::size_t transformed, const Bytes& padding) {
  const std::size_t n = plain.size() + padding.size();
  for (std::size_t j = 0; j < transformed; ++j) plain[j] ^= stream_a(n, j);
  plain[1] = tag_a(n);
  plain.insert(plain.end(), padding.begin(), padding.end());
  return plain;
}

Bytes counting(std::size_t count) {
  Bytes bytes(count);
  for (std::size_t k = 0; k < count; ++k) bytes[k] = static_cast<std::uint8_t>(k);
  return bytes;
}

TEST(LwoV2Obfuscate, PadsAndDisguisesTheHandshakeInitiationOfTheWorkedExample) {
  // 148 bytes, draw 99: 100 padding bytes (0x00 to 0x63), N = 248 = 0xF8. Under KEY_B,
  // S(j) = (0x108 + (j mod 32) + j) mod 256: byte 0 = 0x01 ^ 0x08 = 0x09, tag 0x40 | 0x08 = 0x48,
  // bytes 2 and 3 = S(2), S(3) = 0x0C, 0x0E; byte j (4..147) = 0xFF ^ S(j): S(4) = 0x10 gives
  // 0xEF, S(31) = 0x46 gives 0xB9, S(32) = 0x128 mod 256 = 0x28 gives 0xD7 (K[0] again), and
  // S(147) = 0x08 + 19 + 147 = 0xAE gives 0x51. The padding follows, not XORed.
  const Bytes expected = {
      0x09, 0x48, 0x0C, 0x0E, 0xEF, 0xED, 0xEB, 0xE9, 0xE7, 0xE5, 0xE3, 0xE1, 0xDF, 0xDD, 0xDB,
      0xD9, 0xD7, 0xD5, 0xD3, 0xD1, 0xCF, 0xCD, 0xCB, 0xC9, 0xC7, 0xC5, 0xC3, 0xC1, 0xBF, 0xBD,
      0xBB, 0xB9, 0xD7, 0xD5, 0xD3, 0xD1, 0xCF, 0xCD, 0xCB, 0xC9, 0xC7, 0xC5, 0xC3, 0xC1, 0xBF,
      0xBD, 0xBB, 0xB9, 0xB7, 0xB5, 0xB3, 0xB1, 0xAF, 0xAD, 0xAB, 0xA9, 0xA7, 0xA5, 0xA3, 0xA1,
      0x9F, 0x9D, 0x9B, 0x99, 0xB7, 0xB5, 0xB3, 0xB1, 0xAF, 0xAD, 0xAB, 0xA9, 0xA7, 0xA5, 0xA3,
      0xA1, 0x9F, 0x9D, 0x9B, 0x99, 0x97, 0x95, 0x93, 0x91, 0x8F, 0x8D, 0x8B, 0x89, 0x87, 0x85,
      0x83, 0x81, 0x7F, 0x7D, 0x7B, 0x79, 0x97, 0x95, 0x93, 0x91, 0x8F, 0x8D, 0x8B, 0x89, 0x87,
      0x85, 0x83, 0x81, 0x7F, 0x7D, 0x7B, 0x79, 0x77, 0x75, 0x73, 0x71, 0x6F, 0x6D, 0x6B, 0x69,
      0x67, 0x65, 0x63, 0x61, 0x5F, 0x5D, 0x5B, 0x59, 0x77, 0x75, 0x73, 0x71, 0x6F, 0x6D, 0x6B,
      0x69, 0x67, 0x65, 0x63, 0x61, 0x5F, 0x5D, 0x5B, 0x59, 0x57, 0x55, 0x53, 0x51, 0x00, 0x01,
      0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10,
      0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F,
      0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2A, 0x2B, 0x2C, 0x2D, 0x2E,
      0x2F, 0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D,
      0x3E, 0x3F, 0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x4B, 0x4C,
      0x4D, 0x4E, 0x4F, 0x50, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0x5B,
      0x5C, 0x5D, 0x5E, 0x5F, 0x60, 0x61, 0x62, 0x63,
  };
  EXPECT_TRUE(pads(plain(1, 148)));
  EXPECT_EQ(obfuscated(plain(1, 148), KEY_B, padding_of(99)), expected);

  // The same under KEY_A, where S(j) = 0xF8 + 32 * floor(j / 32) wraps from byte 32 on:
  // bytes 2 and 3 = 0xF8, then 0xFF ^ 0xF8 = 0x07, 0xFF ^ 0x18 = 0xE7, 0xFF ^ 0x38 = 0xC7,
  // 0xFF ^ 0x58 = 0xA7 and 0xFF ^ 0x78 = 0x87 by rows of 32.
  Bytes expected_a = {0xF9, 0x78, 0xF8, 0xF8};
  expected_a.insert(expected_a.end(), 28, 0x07);
  expected_a.insert(expected_a.end(), 32, 0xE7);
  expected_a.insert(expected_a.end(), 32, 0xC7);
  expected_a.insert(expected_a.end(), 32, 0xA7);
  expected_a.insert(expected_a.end(), 20, 0x87);
  const Bytes padding = counting(100);
  expected_a.insert(expected_a.end(), padding.begin(), padding.end());
  EXPECT_EQ(obfuscated(plain(1, 148), KEY_A, padding_of(99)), expected_a);
}

// The handshake response of the worked example as the server sends it: 92 bytes padded with
// 37 bytes (0x00 to 0x24) to N = 129 = 0x81, under KEY_B. S(j) = (0x91 + (j mod 32) + j) mod
// 256: byte 0 = 0x02 ^ 0x91 = 0x93, tag 0x40 | (0x91 & 0x3F) = 0x51, byte 2 = K[2] + 131 =
// 0x95, byte 3 = K[3] + 132 = 0x97, byte j = 0xFF ^ S(j), S wrapping past 0xFF from j = 88
// (0x51 + 176 = 0x101 gives 0xFE) to j = 91 (0x07 gives 0xF8).
const Bytes RESPONSE_WIRE = {
    0x93, 0x51, 0x95, 0x97, 0x66, 0x64, 0x62, 0x60, 0x5E, 0x5C, 0x5A, 0x58, 0x56, 0x54, 0x52,
    0x50, 0x4E, 0x4C, 0x4A, 0x48, 0x46, 0x44, 0x42, 0x40, 0x3E, 0x3C, 0x3A, 0x38, 0x36, 0x34,
    0x32, 0x30, 0x4E, 0x4C, 0x4A, 0x48, 0x46, 0x44, 0x42, 0x40, 0x3E, 0x3C, 0x3A, 0x38, 0x36,
    0x34, 0x32, 0x30, 0x2E, 0x2C, 0x2A, 0x28, 0x26, 0x24, 0x22, 0x20, 0x1E, 0x1C, 0x1A, 0x18,
    0x16, 0x14, 0x12, 0x10, 0x2E, 0x2C, 0x2A, 0x28, 0x26, 0x24, 0x22, 0x20, 0x1E, 0x1C, 0x1A,
    0x18, 0x16, 0x14, 0x12, 0x10, 0x0E, 0x0C, 0x0A, 0x08, 0x06, 0x04, 0x02, 0x00, 0xFE, 0xFC,
    0xFA, 0xF8, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C,
    0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B,
    0x1C, 0x1D, 0x1E, 0x1F, 0x20, 0x21, 0x22, 0x23, 0x24,
};

TEST(LwoV2Obfuscate, PadsTheHandshakeResponseOfTheWorkedExample) {
  EXPECT_EQ(obfuscated(plain(2, 92), KEY_B, padding_of(36)), RESPONSE_WIRE);
}

TEST(LwoV2Deobfuscate, CutsTheWorkedExampleResponseBackTo92Bytes) {
  Bytes datagram = RESPONSE_WIRE;
  const auto length = deobfuscate(datagram, KEY_B);
  ASSERT_EQ(length, std::optional<std::size_t>(92));
  datagram.resize(*length);
  EXPECT_EQ(datagram, plain(2, 92));
}

// A 1000-byte transport message, N = 1000 mod 256 = 232 = 0xE8, under KEY_B:
// S(j) = (0x10 + j + 0xE8 + j) mod 256 = 0xF8 + 2j, which wraps at j = 4 (0x100 -> 0x00).
// Byte 0 = 0x04 ^ 0xF8 = 0xFC, tag 0x40 | (0xF8 & 0x3F) = 0x78, bytes 2 and 3 = 0xFC, 0xFE;
// receiver index 01 02 03 04 and counter 05 .. 0C XORed with 00 02 04 06 08 0A 0C 0E 10 12
// 14 16; the payload from byte 16 on untouched.
TEST(LwoV2Obfuscate, DisguisesTheFirst16BytesOfATransportMessageAndKeepsItsLength) {
  Bytes message = plain(4, 1000, 0xC3);
  for (std::uint8_t j = 4; j < 16; ++j) message[j] = static_cast<std::uint8_t>(j - 3);
  Bytes expected = {0xFC, 0x78, 0xFC, 0xFE, 0x01, 0x00, 0x07, 0x02,
                    0x0D, 0x0C, 0x0B, 0x06, 0x19, 0x18, 0x1F, 0x1A};
  expected.resize(1000, 0xC3);
  EXPECT_FALSE(pads(message));
  const Bytes wire = obfuscated(message, KEY_B, padding_of(200));
  EXPECT_EQ(wire, expected);

  Bytes back = wire;
  ASSERT_EQ(deobfuscate(back, KEY_B), std::optional<std::size_t>(1000));
  EXPECT_EQ(back, message);
}

TEST(LwoV2Obfuscate, DisguisesTransportMessagesFrom16Bytes) {
  // 16 bytes under KEY_A: N = 0x10 = S(0..15); byte 0 = 0x04 ^ 0x10, tag 0x40 | 0x10.
  const Bytes expected = {0x14, 0x50, 0x10, 0x10, 0xEF, 0xEF, 0xEF, 0xEF,
                          0xEF, 0xEF, 0xEF, 0xEF, 0xEF, 0xEF, 0xEF, 0xEF};
  EXPECT_EQ(obfuscated(plain(4, 16), KEY_A, padding_of(7)), expected);
  EXPECT_EQ(obfuscated(plain(4, 15), KEY_A, padding_of(7)), plain(4, 15));
}

TEST(LwoV2Obfuscate, PadsHandshakesWith1To256BytesAndTagsTheTotalLength) {
  struct Case {
    std::uint8_t type;
    std::size_t n;
    std::uint8_t draw;
    std::size_t total;
    std::array<std::uint8_t, 2> header;  // byte 0 = type ^ N, byte 1 = tag, under KEY_A
  };
  const Case cases[] = {
      {1, 148, 0, 149, {0x94, 0x55}},    // N = 0x95
      {1, 148, 255, 404, {0x95, 0x54}},  // N = 404 - 256 = 0x94
      {2, 92, 0, 93, {0x5F, 0x5D}},      // N = 0x5D
      {2, 92, 255, 348, {0x5E, 0x5C}},   // N = 348 - 256 = 0x5C
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << int{c.type} << ", draw " << int{c.draw});
    const Bytes wire = obfuscated(plain(c.type, c.n), KEY_A, padding_of(c.draw));
    ASSERT_EQ(wire.size(), c.total);
    EXPECT_EQ(wire[0], c.header[0]);
    EXPECT_EQ(wire[1], c.header[1]);
    EXPECT_EQ(wire, wire_a(plain(c.type, c.n), c.n, counting(c.total - c.n)));

    // On receipt the padding is cut off again.
    Bytes back = wire;
    const auto length = deobfuscate(back, KEY_A);
    ASSERT_EQ(length, std::optional<std::size_t>(c.n));
    back.resize(c.n);
    EXPECT_EQ(back, plain(c.type, c.n));
  }
}

TEST(LwoV2Obfuscate, PadsALongHandshakeBehindItsFullLengthAndXorsOnly148Bytes) {
  // 150 bytes with 0xEE at 148 and 149, draw 9: 10 padding bytes, N = 160 = 0xA0.
  Bytes message = plain(1, 150);
  message[148] = message[149] = 0xEE;
  const Bytes wire = obfuscated(message, KEY_A, padding_of(9));
  EXPECT_EQ(wire, wire_a(message, 148, counting(10)));
  EXPECT_EQ(wire[148], 0xEE);
  EXPECT_EQ(wire[149], 0xEE);
  EXPECT_EQ(wire[150], 0x00);

  Bytes back = wire;
  ASSERT_EQ(deobfuscate(back, KEY_A), std::optional<std::size_t>(148));
  back.resize(148);
  EXPECT_EQ(back, plain(1, 148));
}

TEST(LwoV2Obfuscate, AddsNoPaddingThatWouldPassTheBuffer) {
  // Capacity 200: 148 + 52 fits exactly (draw 51), 148 + 53 does not (draw 52) and the
  // message goes out at 148 bytes, still XORed and tagged for N = 148 = 0x94.
  EXPECT_EQ(obfuscated(plain(1, 148), KEY_A, padding_of(51), 200),
            wire_a(plain(1, 148), 148, counting(52)));
  const Bytes unpadded = obfuscated(plain(1, 148), KEY_A, padding_of(52), 200);
  EXPECT_EQ(unpadded, wire_a(plain(1, 148), 148, {}));
  EXPECT_EQ(unpadded[0], 0x95);
  EXPECT_EQ(unpadded[1], 0x54);

  // The full 65,535-byte buffer: a 65,280-byte initiation takes 255 bytes of padding but not
  // 256. Unpadded, N = 65280 mod 256 = 0: under KEY_B byte 0 = 0x01 ^ 0x10, tag 0x50, bytes 2
  // and 3 = 0x14, 0x16, byte 147 = 0xFF ^ (K[19] + 147) = 0xFF ^ (0x23 + 0x93) = 0xFF ^ 0xB6 =
  // 0x49.
  const Bytes big = plain(1, 65280);
  const Bytes not_padded = obfuscated(big, KEY_B, padding_of(255));
  ASSERT_EQ(not_padded.size(), 65280u);
  EXPECT_EQ(not_padded[0], 0x11);
  EXPECT_EQ(not_padded[1], 0x50);
  EXPECT_EQ(not_padded[2], 0x14);
  EXPECT_EQ(not_padded[3], 0x16);
  EXPECT_EQ(not_padded[147], 0x49);
  EXPECT_TRUE(std::equal(not_padded.begin() + 148, not_padded.end(), big.begin() + 148));
  EXPECT_EQ(obfuscated(big, KEY_B, padding_of(254)).size(), 65535u);
}

TEST(LwoV2Obfuscate, SendsEverythingElseUnchanged) {
  const Bytes cases[] = {
      plain(3, 64),     // cookie reply: never transformed in version 2
      plain(3, 200),    //
      plain(1, 147),    // shorter than its type's minimum
      plain(2, 91),     //
      plain(0, 100),    // unknown types
      plain(5, 100),    //
      plain(0xFF, 32),  //
      Bytes{},          // empty
  };
  for (const auto& datagram : cases) {
    EXPECT_FALSE(pads(datagram));
    EXPECT_EQ(obfuscated(datagram, KEY_A, padding_of(17)), datagram)
        << "length " << datagram.size();
  }
}

// The wire header under KEY_A of a type-`type` datagram of total length n: [type ^ N, tag, N, N]
// (S(0) = S(2) = S(3) = N), followed by zero bytes.
Bytes tagged(std::uint8_t type, std::size_t n) {
  Bytes bytes(n, 0);
  bytes[0] = static_cast<std::uint8_t>(type ^ static_cast<std::uint8_t>(n));
  bytes[1] = tag_a(n);
  bytes[2] = bytes[3] = static_cast<std::uint8_t>(n);
  return bytes;
}

TEST(LwoV2Deobfuscate, AcceptsOrRejectsByTagReservedBytesTypeAndLength) {
  struct Case {
    const char* what;
    Bytes datagram;
    std::optional<std::size_t> length;  // nullopt: rejected
  };
  auto with = [](Bytes bytes, std::size_t at, std::uint8_t value) {
    bytes[at] = value;
    return bytes;
  };
  auto grown = [](Bytes bytes, std::size_t by) {
    bytes.resize(bytes.size() + by, 0);
    return bytes;
  };
  const Case cases[] = {
      {"2 bytes tagged", Bytes{0x00, 0x40}, std::nullopt},
      {"3 bytes tagged", Bytes{0x00, 0x7F, 0x00}, std::nullopt},
      {"type 1 at 147", tagged(1, 147), std::nullopt},
      {"type 1 at 148", tagged(1, 148), 148},
      {"type 1 at 404", tagged(1, 404), 148},
      {"type 1 at 405", tagged(1, 405), std::nullopt},
      {"type 2 at 91", tagged(2, 91), std::nullopt},
      {"type 2 at 92", tagged(2, 92), 92},
      {"type 2 at 348", tagged(2, 348), 92},
      {"type 2 at 349", tagged(2, 349), std::nullopt},
      {"type 4 at 31", tagged(4, 31), std::nullopt},
      {"type 4 at 32", tagged(4, 32), 32},
      {"type 4 at 1400", tagged(4, 1400), 1400},
      {"type 3 tagged", tagged(3, 64), std::nullopt},
      {"type 0 tagged", tagged(0, 100), std::nullopt},
      {"type 5 tagged", tagged(5, 100), std::nullopt},
      {"byte 1 another tag", with(tagged(4, 40), 1, tag_a(41)), std::nullopt},
      {"byte 2 altered", with(tagged(4, 40), 2, 40 ^ 0x80), std::nullopt},
      {"byte 3 altered", with(tagged(4, 40), 3, 40 ^ 0x80), std::nullopt},
      // A key one higher in byte 2 or byte 3 moves S(2) or S(3) by one.
      {"other key in byte 2", with(tagged(4, 40), 2, 40 + 1), std::nullopt},
      {"other key in byte 3", with(tagged(4, 40), 3, 40 + 1), std::nullopt},
      {"grown by 1 byte", grown(tagged(4, 40), 1), std::nullopt},
      {"grown by 256 bytes", grown(tagged(4, 40), 256), 296},
  };
  for (const auto& c : cases) {
    Bytes datagram = c.datagram;
    EXPECT_EQ(deobfuscate(datagram, KEY_A), c.length) << c.what;
  }
}

Bytes with_byte1(Bytes bytes, std::uint8_t value) {
  bytes[1] = value;
  return bytes;
}

TEST(LwoV2Deobfuscate, PassesUntaggedDatagramsUnchanged) {
  Bytes cases[] = {
      Bytes{},
      Bytes{0x40},   // one byte: nothing to check
      plain(3, 64),  // a plain cookie reply: byte 1 = 0
      plain(4, 32),
      plain(1, 148),
      with_byte1(plain(4, 100), 0x3F),
      with_byte1(plain(4, 100), 0x80),
      with_byte1(plain(4, 100), 0xBF),
      with_byte1(plain(4, 100), 0xC0),
      with_byte1(plain(4, 100), 0xFF),
      with_byte1(Bytes{0x01, 0x00, 0x00}, 0x80),
  };
  for (auto& datagram : cases) {
    const Bytes original = datagram;
    EXPECT_EQ(deobfuscate(datagram, KEY_A), std::optional<std::size_t>(original.size()));
    EXPECT_EQ(datagram, original);
  }
}

TEST(LwoV2Deobfuscate, RestoresTheFirstBytesOfAcceptedDatagrams) {
  // tagged(4, 40) has zeros behind its header: bytes 0 to 3 come back as 04 00 00 00, bytes 4
  // to 15 as 0 ^ S(j) = 40, and bytes 16 to 39 stay 0.
  Bytes datagram = tagged(4, 40);
  ASSERT_EQ(deobfuscate(datagram, KEY_A), std::optional<std::size_t>(40));
  Bytes expected(40, 0);
  expected[0] = 4;
  for (std::size_t j = 4; j < 16; ++j) expected[j] = 40;
  EXPECT_EQ(datagram, expected);
}

TEST(LwoV2RoundTrip, GivesBackEveryStandardMessageWhateverThePadding) {
  for (unsigned draw = 0; draw <= 255; ++draw) {
    for (const auto& [type, n] : {std::pair<std::uint8_t, std::size_t>{1, 148}, {2, 92}}) {
      Bytes message = plain(type, n);
      for (std::size_t j = 4; j < n; ++j) message[j] = static_cast<std::uint8_t>(j * 13 + draw);
      Bytes wire = obfuscated(message, KEY_B, padding_of(static_cast<std::uint8_t>(draw)));
      ASSERT_EQ(wire.size(), n + draw + 1);
      const auto length = deobfuscate(wire, KEY_B);
      ASSERT_EQ(length, std::optional<std::size_t>(n));
      wire.resize(n);
      ASSERT_EQ(wire, message) << "type " << int{type} << ", draw " << draw;
    }
  }
  for (const std::size_t n : {32, 33, 255, 256, 257, 1420, 65535}) {
    Bytes message = plain(4, n, 0x99);
    Bytes wire = obfuscated(message, KEY_B, padding_of(0));
    ASSERT_EQ(deobfuscate(wire, KEY_B), std::optional<std::size_t>(n));
    EXPECT_EQ(wire, message) << "length " << n;
  }
}

}  // namespace
}  // namespace quillon::lwo::v2
