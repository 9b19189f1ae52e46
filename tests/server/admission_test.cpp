// SPDX-License-Identifier: MIT
// What the server takes from a client under lwo, against bytes worked out by hand: a datagram is
// restored with the server's key and let through only when it is a well-formed WireGuard message.
// (How the answers are disguised, with the client's key under v1, is checked on the wire by
// lwo_server_test.cpp.) What an admitted message may do is checked on a real WireGuard handshake.
//
// The server's key: K[i] = 0x10 + i.
#include "server/admission.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "support/fixtures.hpp"
#include "support/wireguard_handshake.hpp"

namespace quillon::server {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::SERVER_KEY;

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
      {1, 148, true},
      {1, 147, false},
      {1, 149, false},
      {2, 92, true},
      {2, 93, false},
      {3, 64, true},
      {3, 63, false},
      {4, 32, true},
      {4, 48, true},
      {4, 1440, true},
      {4, 16, false},
      {4, 31, false},
      // A packet of the MTU's size is not padded to whole blocks: 16 + 1420 + 16 at MTU 1420.
      {4, 33, true},
      {4, 1452, true},
      {0, 148, false},
      {5, 148, false},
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

TEST(AdmitV1, RestoresAnInitiationDisguisedWithTheServersKey) {
  const lwo::Deobfuscation restore(LwoVersion::V1, SERVER_KEY);
  // 148 bytes: type 1 XOR K[0] = 0x11, a marker, then zeros XOR K: K[2], K[3], ... repeating.
  Bytes wire(148);
  for (std::size_t i = 0; i < wire.size(); ++i) wire[i] = static_cast<std::uint8_t>(0x10 + i % 32);
  wire[0] = 0x11;
  wire[1] = 0xC3;
  const auto length = admit(restore, wire);
  ASSERT_TRUE(length.has_value());
  EXPECT_EQ(*length, 148u);
  EXPECT_EQ(wire, plain(1, 148));
}

TEST(AdmitV1, DropsWhatIsNotAWireguardMessageOnceRestored) {
  const lwo::Deobfuscation restore(LwoVersion::V1, SERVER_KEY);
  // A transport message shorter than its header and tag.
  Bytes short_data(31, 0);
  short_data[0] = 4 ^ 0x10;
  EXPECT_EQ(admit(restore, short_data).error(), stats::Drop::InvalidInput);
  // A type that does not decode to 1 to 4.
  Bytes junk(148, 0);
  junk[0] = 0x10;  // 0 after XOR
  EXPECT_EQ(admit(restore, junk).error(), stats::Drop::InvalidInput);
  // A well-formed type and length whose reserved bytes do not decode to zero.
  Bytes bent(64);
  for (std::size_t i = 0; i < bent.size(); ++i) bent[i] = static_cast<std::uint8_t>(0x10 + i % 32);
  bent[0] = 3 ^ 0x10;
  bent[3] ^= 0x01;
  EXPECT_EQ(admit(restore, bent).error(), stats::Drop::InvalidInput);
}

TEST(AdmitV2, RestoresAPaddedInitiationAndCutsThePadding) {
  const lwo::Deobfuscation restore(LwoVersion::V2, SERVER_KEY);
  // 148 bytes plus 4 of padding: N = 152 = 0x98, S(j) = 0x10 + (j mod 32) + 0x98 + j.
  Bytes wire(152, 0xAA);
  for (std::size_t j = 0; j < 148; ++j) {
    wire[j] = static_cast<std::uint8_t>(0x10 + j % 32 + 0x98 + j);  // zeros XOR S(j)
  }
  wire[0] ^= 0x01;                          // type 1
  wire[1] = 0x40 | ((0x10 + 0x98) & 0x3F);  // tag 0x68
  ASSERT_EQ(wire[1], 0x68);
  const auto length = admit(restore, wire);
  ASSERT_TRUE(length.has_value());
  EXPECT_EQ(*length, 148u);
  EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 148), plain(1, 148));
}

TEST(AdmitV2, DropsBadTagsAsRejectsAndUntaggedJunkAsInvalid) {
  const lwo::Deobfuscation restore(LwoVersion::V2, SERVER_KEY);
  Bytes tagged(32, 0);
  tagged[1] = 0x40;  // tagged, but not with the tag of N = 32 (0x70)
  EXPECT_EQ(admit(restore, tagged).error(), stats::Drop::V2Reject);
  Bytes untagged(100, 0x00);
  untagged[0] = 9;
  EXPECT_EQ(admit(restore, untagged).error(), stats::Drop::InvalidInput);
  // An untagged, well-formed WireGuard message passes as it is.
  Bytes cookie = plain(3, 64);
  const auto length = admit(restore, cookie);
  ASSERT_TRUE(length.has_value());
  EXPECT_EQ(*length, 64u);
}

// What each message may do when its client has no session, with WireGuard's key known (MAC1
// checked) and unknown. The initiation is wireguard-go's, to the responder; the response the
// same handshake's answer, whose MAC1 is keyed for the initiator.
TEST(OpeningOf, OnlyAnInitiationForWireguardOrPaddedTransportDataOpensASession) {
  using test::handshake::from_hex;
  const Mac1Check responder(test::handshake::RESPONDER_KEY);
  const Mac1Check initiator(test::handshake::INITIATOR_KEY);
  const Bytes initiation = from_hex(test::handshake::INITIATION_HEX);
  const Bytes response = from_hex(test::handshake::RESPONSE_HEX);
  Bytes forged_initiation = initiation;
  forged_initiation[20] ^= 0x01;
  Bytes forged_response = response;
  forged_response[60] ^= 0x80;
  using Outcome = std::expected<std::optional<Opening>, stats::Drop>;
  const Outcome evicting = Opening::Evicting;
  const Outcome below_cap = Opening::BelowCap;
  const Outcome session_only = std::nullopt;
  const Outcome bad_mac1 = std::unexpected(stats::Drop::BadMac1);
  struct Case {
    const char* name;
    Bytes message;
    const Mac1Check* mac1;
    Outcome outcome;
  };
  const Case cases[] = {
      {"initiation", initiation, &responder, evicting},
      {"initiation, one bit bent", forged_initiation, &responder, bad_mac1},
      {"initiation for another peer", initiation, &initiator, bad_mac1},
      {"initiation, key unknown", forged_initiation, nullptr, evicting},
      {"response", response, &initiator, session_only},
      {"response, one bit bent", forged_response, &initiator, bad_mac1},
      {"response for another peer", response, &responder, bad_mac1},
      {"cookie reply", plain(3, 64), &responder, session_only},
      {"keepalive", from_hex(test::handshake::KEEPALIVE_HEX), &responder, below_cap},
      {"transport data, 32 + 16 * 87", plain(4, 1424), &responder, below_cap},
      // Packets of the MTU's size (16 + 1420 + 16 at the default MTU) are not padded: carried
      // on a session, never its opener.
      {"transport data, 1452", plain(4, 1452), &responder, session_only},
      {"transport data, 33", plain(4, 33), nullptr, session_only},
      {"transport data, 40", plain(4, 40), &responder, session_only},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(is_wireguard_message(c.message));
    EXPECT_EQ(opening_of(c.message, c.mac1), c.outcome);
  }
}

TEST(AdmitWithMac1, RestoresThenTellsWhatTheMessageMayDo) {
  // Under v2 an untagged WireGuard message passes as it is.
  const lwo::Deobfuscation restore(LwoVersion::V2, SERVER_KEY);
  const Mac1Check mac1(test::handshake::RESPONDER_KEY);
  Bytes initiation = test::handshake::from_hex(test::handshake::INITIATION_HEX);
  const auto admitted = admit(restore, mac1, initiation);
  ASSERT_TRUE(admitted.has_value());
  EXPECT_EQ(admitted->length, 148u);
  EXPECT_EQ(admitted->opening, Opening::Evicting);

  Bytes large = plain(4, 1452);
  const auto carried = admit(restore, mac1, large);
  ASSERT_TRUE(carried.has_value());
  EXPECT_EQ(carried->length, 1452u);
  EXPECT_EQ(carried->opening, std::nullopt);

  initiation[130] ^= 0x01;
  EXPECT_EQ(admit(restore, mac1, initiation).error(), stats::Drop::BadMac1);
  Bytes junk = plain(9, 100);
  EXPECT_EQ(admit(restore, mac1, junk).error(), stats::Drop::InvalidInput);
}

}  // namespace
}  // namespace quillon::server
