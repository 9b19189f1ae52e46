// SPDX-License-Identifier: MIT
// BLAKE2s against RFC 7693's vectors, and MAC1 against a handshake that wireguard-go made: the
// server recognises exactly the handshakes that WireGuard itself would read further.
#include "server/wireguard_mac.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/wireguard_handshake.hpp"

namespace quillon::server {
namespace {

using namespace test::handshake;
using Bytes = std::vector<std::uint8_t>;

std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (const auto b : bytes) {
    constexpr char DIGITS[] = "0123456789abcdef";
    out += DIGITS[b >> 4];
    out += DIGITS[b & 0xF];
  }
  return out;
}

TEST(Blake2s, MatchesTheRfc7693Vectors) {
  // Appendix B: BLAKE2s-256("abc").
  const Bytes abc = {'a', 'b', 'c'};
  EXPECT_EQ(hex(blake2s_256(abc)),
            "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  // The keyed known answer: key 00 01 ... 1f, empty input.
  Bytes key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(hex(blake2s_256({}, key)),
            "48a8997da407876b3d79c0d92325ad3b89cbb754d86ab71aee047ad345fd2c49");
}

TEST(Mac1Check, DerivesTheKeyFromTheReceiversPublicKey) {
  EXPECT_EQ(hex(Mac1Check(RESPONDER_KEY).key()), RESPONDER_MAC1_KEY_HEX);
}

// Each message of the handshake with the key of its receiver, then bent one bit at a time: in
// the bytes that MAC1 covers, in MAC1 itself, or checked with the other peer's key.
TEST(Mac1Check, TakesWireguardsOwnHandshakeAndNothingBentFromIt) {
  struct Case {
    const char* name;
    std::string_view message;
    const WireGuardKey& receiver;
    const WireGuardKey& sender;
    std::size_t mac1;
  };
  const Case cases[] = {
      {"initiation", INITIATION_HEX, RESPONDER_KEY, INITIATOR_KEY, 116},
      {"response", RESPONSE_HEX, INITIATOR_KEY, RESPONDER_KEY, 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes message = from_hex(c.message);
    const Mac1Check check(c.receiver);
    EXPECT_TRUE(check.valid(message));
    EXPECT_FALSE(Mac1Check(c.sender).valid(message)) << "the wrong key";
    const auto computed = check.compute(message);
    ASSERT_TRUE(computed.has_value());
    EXPECT_EQ(hex(*computed), hex(std::span(message).subspan(c.mac1, 16)));

    // Every bit of the covered bytes and of MAC1 counts; MAC2, after it, is not this check's.
    for (const std::size_t at : {std::size_t{4}, c.mac1 - 1, c.mac1, c.mac1 + 15}) {
      for (const std::uint8_t bit : {0x01, 0x80}) {
        Bytes bent = message;
        bent[at] ^= bit;
        EXPECT_FALSE(check.valid(bent)) << "bit " << int(bit) << " of byte " << at;
      }
    }
    Bytes mac2_bent = message;
    mac2_bent[c.mac1 + 16] ^= 0x01;
    EXPECT_TRUE(check.valid(mac2_bent));
  }
}

TEST(Mac1Check, RefusesMessagesThatCarryNoMac1) {
  const Mac1Check check(RESPONDER_KEY);
  Bytes initiation = from_hex(INITIATION_HEX);
  // The same bytes one short or long, or as another type, carry no MAC1 where one is looked for.
  EXPECT_FALSE(check.valid(std::span(initiation).first(147)));
  initiation.push_back(0);
  EXPECT_FALSE(check.valid(initiation));
  initiation.pop_back();
  initiation[0] = 3;
  EXPECT_FALSE(check.valid(initiation));
  EXPECT_FALSE(check.compute(initiation).has_value());
  EXPECT_FALSE(check.valid(from_hex(KEEPALIVE_HEX)));
  EXPECT_FALSE(check.valid({}));
}

TEST(EqualInConstantTime, ComparesEveryByteAndTheLengths) {
  const Bytes a = {1, 2, 3, 4};
  EXPECT_TRUE(equal_in_constant_time(a, Bytes{1, 2, 3, 4}));
  EXPECT_FALSE(equal_in_constant_time(a, Bytes{0, 2, 3, 4}));
  EXPECT_FALSE(equal_in_constant_time(a, Bytes{1, 2, 3, 5}));
  EXPECT_FALSE(equal_in_constant_time(a, Bytes{1, 2, 3}));
  EXPECT_TRUE(equal_in_constant_time({}, {}));
}

}  // namespace
}  // namespace quillon::server
