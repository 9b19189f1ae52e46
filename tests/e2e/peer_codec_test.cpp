// SPDX-License-Identifier: MIT
#include "peer_codec.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quillon::e2e {
namespace {

using Bytes = std::vector<std::uint8_t>;

// K[i] = 0x10 + i keeps the hand derivations below short.
Key counting_key() {
  Key key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0x10 + i);
  return key;
}

// A 32-byte keepalive: type 4, reserved 0, receiver index 01 02 03 04, counter 0, tag AA x16.
Bytes keepalive() {
  Bytes b(32, 0);
  b[0] = 4;
  b[4] = 1, b[5] = 2, b[6] = 3, b[7] = 4;
  for (std::size_t i = 16; i < 32; ++i) b[i] = 0xAA;
  return b;
}

Bytes message(std::uint8_t type, std::size_t length) {
  Bytes b(length, 0);
  b[0] = type;
  return b;
}

TEST(PeerFrameCodec, SeveralFramesInOneReadComeOutInOrderAndAPartialOneWaits) {
  // "hello" (00 05 ...), an empty datagram (00 00), one byte FF (00 01 FF), then half a header.
  const Bytes stream{0x00, 0x05, 0x68, 0x65, 0x6C, 0x6C, 0x6F, 0x00, 0x00, 0x00, 0x01, 0xFF, 0x00};
  std::span<const std::uint8_t> rest(stream);
  std::vector<Bytes> datagrams;
  while (auto frame = first_frame(rest)) {
    datagrams.emplace_back(frame->datagram.begin(), frame->datagram.end());
    rest = rest.subspan(frame->size);
  }
  EXPECT_EQ(datagrams, (std::vector<Bytes>{{0x68, 0x65, 0x6C, 0x6C, 0x6F}, {}, {0xFF}}));
  EXPECT_EQ(rest.size(), 1u);
}

TEST(PeerFrameCodec, AFrameIsIncompleteUntilItsLastByteIsThere) {
  const Bytes partial{0x01, 0x00, 0xAB};  // announces 256 bytes
  EXPECT_FALSE(first_frame(partial).has_value());
  Bytes whole = partial;
  whole.resize(2 + 256, 0xCD);
  const auto frame = first_frame(whole);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->datagram.size(), 256u);
  EXPECT_EQ(frame->size, 258u);
}

TEST(PeerFrameCodec, TheHeaderIsTheLengthBigEndian) {
  EXPECT_EQ(frame_header(0x1234), (std::array<std::uint8_t, 2>{0x12, 0x34}));
  EXPECT_EQ(frame_header(0), (std::array<std::uint8_t, 2>{0x00, 0x00}));
  EXPECT_EQ(frame_header(65535), (std::array<std::uint8_t, 2>{0xFF, 0xFF}));
}

TEST(PeerLwoV1, AKeepaliveIsXoredWholeWithTheKeyAndCarriesTheMarker) {
  // Byte i XOR K[i] = 0x10 + i; byte 1 = marker 0x05 | 0x80.
  // 04^10=14; 01^14=15 02^15=17 03^16=15 04^17=13; zeros give 18..1F; AA^20..AA^2F = 8A..85.
  const Bytes expected{0x14, 0x85, 0x12, 0x13, 0x15, 0x17, 0x15, 0x13, 0x18, 0x19, 0x1A,
                       0x1B, 0x1C, 0x1D, 0x1E, 0x1F, 0x8A, 0x8B, 0x88, 0x89, 0x8E, 0x8F,
                       0x8C, 0x8D, 0x82, 0x83, 0x80, 0x81, 0x86, 0x87, 0x84, 0x85};
  Bytes datagram = keepalive();
  lwo_v1::obfuscate(datagram, counting_key(), 0x05);
  EXPECT_EQ(datagram, expected);

  // Byte 1 on the wire is never looked at: any marker decodes to the reserved 0.
  Bytes received = expected;
  received[1] = 0xC3;
  lwo_v1::deobfuscate(received, counting_key());
  EXPECT_EQ(received, keepalive());
}

TEST(PeerLwoV1, OnlyTheFirst32BytesOfTransportDataChange) {
  Bytes datagram = keepalive();
  datagram.push_back(0x77);
  lwo_v1::obfuscate(datagram, counting_key(), 0x00);
  EXPECT_EQ(datagram[1], 0x80);
  EXPECT_EQ(datagram[31], 0x85);
  EXPECT_EQ(datagram[32], 0x77);
}

TEST(PeerLwoV1, AHandshakeResponseIsXoredOverAll92BytesWithTheKeyRepeated) {
  Bytes datagram = message(2, 92);
  lwo_v1::obfuscate(datagram, counting_key(), 0x7F);
  EXPECT_EQ(datagram[0], 0x12);   // 02 ^ K[0]
  EXPECT_EQ(datagram[1], 0xFF);   // 7F | 80
  EXPECT_EQ(datagram[2], 0x12);   // K[2]
  EXPECT_EQ(datagram[64], 0x10);  // K[64 mod 32] = K[0]
  EXPECT_EQ(datagram[91], 0x2B);  // K[27]
}

TEST(PeerLwoV1, UnknownTypesAndShortMessagesPassUnchanged) {
  struct Case {
    const char* what;
    Bytes datagram;
  };
  const Case cases[] = {
      {"empty", {}},
      {"type 0", message(0, 200)},
      {"type 5", message(5, 200)},
      {"initiation one byte short", message(1, 147)},
      {"response one byte short", message(2, 91)},
      {"cookie reply one byte short", message(3, 63)},
      {"transport one byte short", message(4, 31)},
  };
  for (const auto& c : cases) {
    Bytes out = c.datagram;
    lwo_v1::obfuscate(out, counting_key(), 0x33);
    EXPECT_EQ(out, c.datagram) << c.what;
    // Incoming: byte 0 XOR K[0] decides; 0x10 ^ 0x10 = 0 is no type.
    Bytes in = c.datagram;
    if (!in.empty()) in[0] ^= 0x10;
    const Bytes before = in;
    lwo_v1::deobfuscate(in, counting_key());
    EXPECT_EQ(in, before) << c.what;
  }
}

std::array<std::uint8_t, lwo_v2::RANDOM_SIZE> random_block(std::uint8_t draw) {
  std::array<std::uint8_t, lwo_v2::RANDOM_SIZE> r{};
  r[0] = draw;
  for (std::size_t i = 1; i < r.size(); ++i) r[i] = static_cast<std::uint8_t>(0xE0 + i);
  return r;
}

TEST(PeerLwoV2, AKeepaliveGetsTheKeyStreamOver16BytesAndTheLengthTag) {
  // N = 32, S(j) = K[j] + N + j = 0x30 + 2j. Tag = 0x40 | ((0x10 + 0x20) & 0x3F) = 0x70.
  // 04^30=34, tag 70, S(2)=34, S(3)=36; 01^38=39 02^3A=38 03^3C=3F 04^3E=3A; S(8..15)=40..4E.
  Bytes expected{0x34, 0x70, 0x34, 0x36, 0x39, 0x38, 0x3F, 0x3A,
                 0x40, 0x42, 0x44, 0x46, 0x48, 0x4A, 0x4C, 0x4E};
  expected.resize(32, 0xAA);
  Bytes buffer = keepalive();
  buffer.resize(1000);
  EXPECT_EQ(lwo_v2::obfuscate(buffer, 32, counting_key(), random_block(0)), 32u);
  buffer.resize(32);
  EXPECT_EQ(buffer, expected);

  EXPECT_EQ(lwo_v2::deobfuscate(buffer, counting_key()), 32u);
  EXPECT_EQ(buffer, keepalive());
}

TEST(PeerLwoV2, AHandshakeResponseIsPaddedAndKeyedWithTheTotalLength) {
  // Padding 1 + 0x04 = 5 bytes (E1..E5): total 97, N = 0x61, S(j) = K[j mod 32] + 0x61 + j.
  // S(0)=71 -> 02^71=73; tag 0x40 | (0x71 & 0x3F) = 71; S(2)=75, S(3)=77, S(4)=79;
  // S(40) = 18+61+28 = A1; S(91) = 2B+61+5B = E7.
  Bytes buffer = message(2, 92);
  buffer.resize(65535);
  const std::size_t sent = lwo_v2::obfuscate(buffer, 92, counting_key(), random_block(0x04));
  ASSERT_EQ(sent, 97u);
  EXPECT_EQ((Bytes{buffer.begin(), buffer.begin() + 5}), (Bytes{0x73, 0x71, 0x75, 0x77, 0x79}));
  EXPECT_EQ(buffer[40], 0xA1);
  EXPECT_EQ(buffer[91], 0xE7);
  EXPECT_EQ((Bytes{buffer.begin() + 92, buffer.begin() + 97}),
            (Bytes{0xE1, 0xE2, 0xE3, 0xE4, 0xE5}));

  buffer.resize(sent);
  EXPECT_EQ(lwo_v2::deobfuscate(buffer, counting_key()), 92u);
  buffer.resize(92);
  EXPECT_EQ(buffer, message(2, 92));
}

TEST(PeerLwoV2, TheKeyStreamWrapsModulo256AtTheLongestInitiation) {
  // Padding 256: total 404, N = 404 mod 256 = 0x94. S(0) = 10+94 = A4 -> 01^A4 = A5;
  // tag 0x40 | (A4 & 3F) = 64; S(2) = 12+94+02 = A8; S(3) = 13+94+03 = AA;
  // S(100) = K[4] + 94 + 64 = 14+94+64 = 10C -> 0C; S(147) = K[19] + 94 + 93 = 23+94+93 -> 4A.
  Bytes buffer = message(1, 148);
  buffer.resize(65535);
  ASSERT_EQ(lwo_v2::obfuscate(buffer, 148, counting_key(), random_block(0xFF)), 404u);
  EXPECT_EQ((Bytes{buffer.begin(), buffer.begin() + 4}), (Bytes{0xA5, 0x64, 0xA8, 0xAA}));
  EXPECT_EQ(buffer[100], 0x0C);
  EXPECT_EQ(buffer[147], 0x4A);
  buffer.resize(404);
  EXPECT_EQ(lwo_v2::deobfuscate(buffer, counting_key()), 148u);
}

TEST(PeerLwoV2, PaddingThatWouldNotFitIsLeftOut) {
  Bytes buffer = message(1, 148);
  buffer.resize(148 + 32);
  EXPECT_EQ(lwo_v2::obfuscate(buffer, 148, counting_key(), random_block(0x20)), 148u);
  EXPECT_EQ(buffer[1], 0x40 | ((0x10 + 148) & 0x3F));
}

TEST(PeerLwoV2, CookieRepliesUnknownTypesAndShortMessagesGoOutUnchanged) {
  const Bytes cases[] = {message(3, 64),  message(0, 100), message(5, 100),
                         message(1, 147), message(2, 91),  message(4, 15)};
  for (const auto& plain : cases) {
    Bytes buffer = plain;
    buffer.resize(65535);
    EXPECT_EQ(lwo_v2::obfuscate(buffer, plain.size(), counting_key(), random_block(9)),
              plain.size());
    buffer.resize(plain.size());
    EXPECT_EQ(buffer, plain);
  }
  Bytes empty(10);
  EXPECT_EQ(lwo_v2::obfuscate(empty, 0, counting_key(), random_block(9)), 0u);
}

// A datagram as the client side would send it, to be broken in one way.
Bytes disguised(std::uint8_t type, std::size_t length, std::uint8_t draw) {
  Bytes buffer = message(type, length);
  buffer.resize(65535);
  buffer.resize(lwo_v2::obfuscate(buffer, length, counting_key(), random_block(draw)));
  return buffer;
}

TEST(PeerLwoV2, TaggedDatagramsThatFailTheirChecksAreDropped) {
  struct Case {
    const char* what;
    Bytes datagram;
  };
  Bytes byte2 = disguised(4, 100, 0);
  byte2[2] ^= 1;
  Bytes byte3 = disguised(2, 92, 10);
  byte3[3] ^= 0x80;
  Bytes grown = disguised(4, 100, 0);
  grown.push_back(0);  // N no longer matches
  Key other = counting_key();
  other[2] ^= 1;
  Bytes wrong_key = message(4, 100);
  wrong_key.resize(65535);
  wrong_key.resize(lwo_v2::obfuscate(wrong_key, 100, other, random_block(0)));
  const Case cases[] = {
      {"two tagged bytes", {0x00, 0x40}},
      {"three tagged bytes", {0x00, 0x7F, 0x00}},
      {"byte 2 altered", byte2},
      {"byte 3 altered", byte3},
      {"length changed", grown},
      {"key differs in byte 2", wrong_key},
      {"initiation of 405 bytes", disguised(1, 149, 0xFF)},
      {"response of 349 bytes", disguised(2, 93, 0xFF)},
      {"transport shorter than 32 bytes", disguised(4, 31, 0)},
  };
  for (const auto& c : cases) {
    Bytes datagram = c.datagram;
    EXPECT_FALSE(lwo_v2::deobfuscate(datagram, counting_key()).has_value()) << c.what;
  }
}

TEST(PeerLwoV2, UntaggedDatagramsComeInUnchanged) {
  const Bytes cases[] = {{}, {0x40}, message(3, 64), {0x04, 0x80, 0x00, 0x00}, {0x01, 0x3F}};
  for (const auto& plain : cases) {
    Bytes datagram = plain;
    EXPECT_EQ(lwo_v2::deobfuscate(datagram, counting_key()), plain.size());
    EXPECT_EQ(datagram, plain);
  }
}

}  // namespace
}  // namespace quillon::e2e
