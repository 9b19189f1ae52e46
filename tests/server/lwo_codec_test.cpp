// SPDX-License-Identifier: MIT
// The server's side of the LWO formats, against bytes worked out by hand: what a client sends is
// restored and let through only when it is a well-formed WireGuard message; what WireGuard
// answers is disguised as the client program expects it.
//
// Keys: the server's K[i] = 0x10 + i, the client's C[i] = 0x60 + i. The random source gives
// 0x5A for every byte, so a v1 marker is 0x5A | 0x80 = 0xDA and a v2 handshake gets 0x5A + 1 =
// 91 bytes of padding.
#include "server/lwo_codec.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "support/fixtures.hpp"

namespace quillon::server {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::CLIENT_KEY;
using test::SERVER_KEY;

std::expected<void, std::error_code> fives(std::span<std::uint8_t> out) {
  for (auto& b : out) b = 0x5A;
  return {};
}

std::expected<void, std::error_code> broken(std::span<std::uint8_t>) {
  return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
}

Bytes plain(std::uint8_t type, std::size_t length) {
  Bytes message(length, 0);
  message[0] = type;
  return message;
}

TEST(IsWireguardMessage, TakesEachTypeAtItsSizeWithZeroReservedBytesOnly) {
  struct Case {
    std::uint8_t type;
    std::size_t length;
    bool accepted;
  };
  const Case cases[] = {
      {1, 148, true}, {1, 147, false},  {1, 149, false}, {2, 92, true},
      {2, 93, false}, {3, 64, true},    {3, 63, false},  {4, 32, true},
      {4, 48, true},  {4, 1440, true},  {4, 16, false},  {4, 31, false},
      {4, 33, false}, {4, 1420, false}, {0, 148, false}, {5, 148, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << int(c.type) << ", " << c.length << " bytes");
    EXPECT_EQ(is_wireguard_message(plain(c.type, c.length)), c.accepted);
  }
  for (std::size_t reserved = 1; reserved < 4; ++reserved) {
    Bytes message = plain(1, 148);
    message[reserved] = 1;
    EXPECT_FALSE(is_wireguard_message(message)) << "reserved byte " << reserved;
  }
  EXPECT_FALSE(is_wireguard_message({}));
  EXPECT_FALSE(is_wireguard_message(Bytes{4, 0, 0}));
}

TEST(LwoCodecV1, RestoresAnInitiationDisguisedWithTheServersKey) {
  LwoCodec codec(LwoVersion::V1, SERVER_KEY, fives);
  // 148 bytes: type 1 XOR K[0] = 0x11, a marker, then zeros XOR K: K[2], K[3], ... repeating.
  Bytes wire(148);
  for (std::size_t i = 0; i < wire.size(); ++i) wire[i] = static_cast<std::uint8_t>(0x10 + i % 32);
  wire[0] = 0x11;
  wire[1] = 0xC3;
  const auto length = codec.from_client(wire);
  ASSERT_TRUE(length.has_value());
  EXPECT_EQ(*length, 148u);
  EXPECT_EQ(wire, plain(1, 148));
}

TEST(LwoCodecV1, DisguisesAnAnswerWithTheClientsKeyAndAMarker) {
  LwoCodec codec(LwoVersion::V1, SERVER_KEY, fives);
  Bytes slot = plain(2, 92);
  slot[91] = 0xFF;
  slot.resize(65535);
  const auto length = codec.to_client(slot, 92, CLIENT_KEY);
  ASSERT_TRUE(length.has_value());
  ASSERT_EQ(*length, 92u);
  // 0x02 ^ C[0], the marker, then C[i mod 32]; the last byte 0xFF ^ C[91 mod 32 = 27] = 0x84.
  const Bytes head = {0x62, 0xDA, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67};
  EXPECT_EQ(Bytes(slot.begin(), slot.begin() + 8), head);
  EXPECT_EQ(slot[32], 0x60);
  EXPECT_EQ(slot[91], 0xFF ^ 0x7B);
  EXPECT_EQ(slot[92], 0x00) << "nothing written behind the datagram";
}

TEST(LwoCodecV1, LeavesWhatIsNotAWireguardMessageForTheChecksToDrop) {
  LwoCodec codec(LwoVersion::V1, SERVER_KEY, fives);
  // A transport message of 1420 bytes: not whole 16-byte blocks.
  Bytes odd(1420, 0);
  odd[0] = 4 ^ 0x10;
  EXPECT_EQ(codec.from_client(odd).error(), stats::Drop::InvalidInput);
  // A type that does not decode to 1 to 4.
  Bytes junk(148, 0);
  junk[0] = 0x10;  // 0 after XOR
  EXPECT_EQ(codec.from_client(junk).error(), stats::Drop::InvalidInput);
  // A well-formed type and length whose reserved bytes do not decode to zero.
  Bytes bent(64);
  for (std::size_t i = 0; i < bent.size(); ++i) bent[i] = static_cast<std::uint8_t>(0x10 + i % 32);
  bent[0] = 3 ^ 0x10;
  bent[3] ^= 0x01;
  EXPECT_EQ(codec.from_client(bent).error(), stats::Drop::InvalidInput);
}

TEST(LwoCodecV2, RestoresAPaddedInitiationAndCutsThePadding) {
  LwoCodec codec(LwoVersion::V2, SERVER_KEY, fives);
  // 148 bytes plus 4 of padding: N = 152 = 0x98, S(j) = 0x10 + (j mod 32) + 0x98 + j.
  Bytes wire(152, 0xAA);
  for (std::size_t j = 0; j < 148; ++j) {
    wire[j] = static_cast<std::uint8_t>(0x10 + j % 32 + 0x98 + j);  // zeros XOR S(j)
  }
  wire[0] ^= 0x01;                          // type 1
  wire[1] = 0x40 | ((0x10 + 0x98) & 0x3F);  // tag 0x68
  ASSERT_EQ(wire[1], 0x68);
  const auto length = codec.from_client(wire);
  ASSERT_TRUE(length.has_value());
  EXPECT_EQ(*length, 148u);
  EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 148), plain(1, 148));
}

TEST(LwoCodecV2, DropsBadTagsAsRejectsAndUntaggedJunkAsInvalid) {
  LwoCodec codec(LwoVersion::V2, SERVER_KEY, fives);
  Bytes tagged(32, 0);
  tagged[1] = 0x40;  // tagged, but not with the tag of N = 32 (0x70)
  EXPECT_EQ(codec.from_client(tagged).error(), stats::Drop::V2Reject);
  Bytes untagged(100, 0x00);
  untagged[0] = 9;
  EXPECT_EQ(codec.from_client(untagged).error(), stats::Drop::InvalidInput);
  // An untagged, well-formed WireGuard message passes as it is.
  Bytes cookie = plain(3, 64);
  const auto length = codec.from_client(cookie);
  ASSERT_TRUE(length.has_value());
  EXPECT_EQ(*length, 64u);
}

TEST(LwoCodecV2, DisguisesATransportMessageWithTheServersKeyStream) {
  LwoCodec codec(LwoVersion::V2, SERVER_KEY, fives);
  // N = 32: S(j) = 0x10 + j + 32 + j = 0x30 + 2j; tag 0x40 | ((0x10 + 32) & 0x3F) = 0x70.
  Bytes slot = {0x04, 0x00, 0x00, 0x00, 0x11, 0x22, 0x33, 0x44, 0x01, 0, 0, 0, 0, 0, 0, 0};
  slot.resize(32, 0xEE);
  slot.resize(65535);
  const auto length = codec.to_client(slot, 32, CLIENT_KEY);
  ASSERT_TRUE(length.has_value());
  ASSERT_EQ(*length, 32u);
  Bytes expected = {0x34, 0x70, 0x34, 0x36, 0x29, 0x18, 0x0F, 0x7A,
                    0x41, 0x42, 0x44, 0x46, 0x48, 0x4A, 0x4C, 0x4E};
  expected.resize(32, 0xEE);
  EXPECT_EQ(Bytes(slot.begin(), slot.begin() + 32), expected);
}

TEST(LwoCodecV2, PadsAHandshakeAnswerWithDrawnBytes) {
  LwoCodec codec(LwoVersion::V2, SERVER_KEY, fives);
  Bytes slot = plain(2, 92);
  slot.resize(65535);
  const auto length = codec.to_client(slot, 92, CLIENT_KEY);
  ASSERT_TRUE(length.has_value());
  // 92 + 91 = 183 = 0xB7: byte 0 = 2 ^ (0x10 + 0xB7) = 0xC5, tag 0x40 | (0xC7 & 0x3F) = 0x47,
  // bytes 2 and 3 = S(2) = 0xCB and S(3) = 0xCD; the padding stays 0x5A.
  ASSERT_EQ(*length, 183u);
  EXPECT_EQ(slot[0], 0xC5);
  EXPECT_EQ(slot[1], 0x47);
  EXPECT_EQ(slot[2], 0xCB);
  EXPECT_EQ(slot[3], 0xCD);
  EXPECT_EQ(slot[91], static_cast<std::uint8_t>(0x10 + 27 + 0xB7 + 91));
  for (std::size_t j = 92; j < 183; ++j) ASSERT_EQ(slot[j], 0x5A) << j;
}

TEST(LwoCodec, ReportsAFailingRandomSourceInsteadOfSendingPredictableBytes) {
  for (const auto version : {LwoVersion::V1, LwoVersion::V2}) {
    LwoCodec codec(version, SERVER_KEY, broken);
    Bytes slot = plain(2, 92);
    slot.resize(65535);
    EXPECT_FALSE(codec.to_client(slot, 92, CLIENT_KEY).has_value());
    // Transport data under v2 needs no random bytes.
    Bytes transport = plain(4, 32);
    transport.resize(65535);
    EXPECT_EQ(codec.to_client(transport, 32, CLIENT_KEY).has_value(), version == LwoVersion::V2);
  }
}

}  // namespace
}  // namespace quillon::server
