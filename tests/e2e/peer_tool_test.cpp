// SPDX-License-Identifier: MIT
#include "peer_tool.hpp"

#include <gtest/gtest.h>

namespace quillon::e2e {
namespace {

// Checks the argument parsers on well-formed text, comparing decoded values, and on malformed
// text, where nullopt is expected.
TEST(PeerArguments, AKeyIsDecodedFromItsBase64Text) {
  // Bytes 00..1F: 000000 000000 000100 000010 ... = "AAEC", "AwQF", ...; 2 spare bits, then "=".
  const auto key = parse_key("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");
  ASSERT_TRUE(key.has_value());
  for (std::size_t i = 0; i < key->size(); ++i) EXPECT_EQ((*key)[i], i);
  // 42 symbols of 63 give 252 one bits; "8" is 60, or 111100, whose first four bits complete the
  // last FF.
  EXPECT_EQ(parse_key("//////////////////////////////////////////8=")->back(), 0xFF);
}

TEST(PeerArguments, MalformedKeysAreRefused) {
  // Only the "!" case passes the length and "=" check and fails inside the decoding loop.
  for (const char* text : {"", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8",
                           "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8A",
                           "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdH!8="}) {
    EXPECT_FALSE(parse_key(text).has_value()) << text;
  }
}

TEST(PeerArguments, EndpointsAreIpv4AddressAndPort) {
  const auto endpoint = parse_endpoint("10.77.0.2:5001");
  ASSERT_TRUE(endpoint.has_value());
  EXPECT_EQ(endpoint->address().to_string(), "10.77.0.2");
  EXPECT_EQ(endpoint->port(), 5001);
  // "::1:5" splits at its last colon, leaving "::1", which is no IPv4 address.
  for (const char* text : {"10.77.0.2", "10.77.0.2:", "10.77.0.2:65536", "host:1", "::1:5"}) {
    EXPECT_FALSE(parse_endpoint(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace quillon::e2e
