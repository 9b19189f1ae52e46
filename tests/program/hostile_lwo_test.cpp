// SPDX-License-Identifier: MIT
// Hostile input against the running program under lwo v1 and v2: junk datagrams of every length
// class and random bytes toward both of its sockets, and datagrams from senders other than the
// server. Everything it relays is checked byte for byte against the wire format, computed here
// from the format itself; everything it must drop must not arrive. Afterwards a clean exchange
// still succeeds, and the program holds as many descriptors as at the start.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "obfuscators/config.hpp"
#include "support/fixtures.hpp"
#include "support/hostile.hpp"

namespace quillon::test::hostile {
namespace {

using test::CLIENT_KEY;
using test::CLIENT_KEY_BASE64;
using test::key_from;
using test::SERVER_KEY;
using test::SERVER_KEY_BASE64;

// ---------------------------------------------------------------------------------------------
// The wire formats, written out from their tables.
//
// v1: types 1, 2, 3, 4 have prefixes of 148, 92, 64, 32 bytes; a datagram holding its prefix
// has it XORed with the key repeated, and byte 1 is a random byte with bit 7 set on the wire
// and 0 in plain; every other datagram passes unchanged. Toward the server the key is the
// server's and the type is byte 0; toward the client the key is the client's and the type is
// byte 0 XOR K[0].
//
// v2, key K the server's both ways, N the wire length mod 256, S(j) = K[j mod 32] + N + j,
// tag = 0x40 | ((K[0] + N) & 0x3F): types 1, 2, 4 of at least 148, 92, 16 bytes have their
// first 148, 92, 16 bytes XORed with S and byte 1 replaced by the tag; types 1 and 2 get 1 to
// 256 random bytes of padding first (none when it would pass 65,535 bytes). On receipt a
// datagram whose byte 1 is 0x40 to 0x7F must carry the tag, S(2) and S(3) in bytes 1 to 3 and
// decode to type 1 with 148 to 404 bytes, type 2 with 92 to 348 or type 4 with 32 or more, or
// it is dropped.

std::size_t v1_prefix(std::uint8_t type) {
  return type == 1 ? 148 : type == 2 ? 92 : type == 3 ? 64 : type == 4 ? 32 : 0;
}
std::size_t v2_prefix(std::uint8_t type) {
  return type == 1 ? 148 : type == 2 ? 92 : type == 4 ? 16 : 0;
}
std::uint8_t v2_stream(std::size_t total, std::size_t j) {
  return static_cast<std::uint8_t>(SERVER_KEY[j % 32] + total + j);
}
std::uint8_t v2_tag(std::size_t total) {
  return static_cast<std::uint8_t>(0x40 | ((SERVER_KEY[0] + total) & 0x3F));
}

// Whether `wire`, seen at the server, is what the format makes of `sent` from the client.
bool outbound_matches(LwoVersion version, const Bytes& sent, const Bytes& wire) {
  const std::size_t n = sent.size();
  if (version == LwoVersion::V1) {
    const std::size_t prefix = n == 0 ? 0 : v1_prefix(sent[0]);
    if (prefix == 0 || n < prefix) return wire == sent;
    if (wire.size() != n || (wire[1] & 0x80) == 0) return false;
    for (std::size_t i = 0; i < n; ++i) {
      if (i != 1 && wire[i] != (i < prefix ? sent[i] ^ SERVER_KEY[i % 32] : sent[i])) return false;
    }
    return true;
  }
  const std::uint8_t type = n == 0 ? 0 : sent[0];
  const std::size_t prefix = v2_prefix(type);
  if (prefix == 0 || n < prefix) return wire == sent;
  const std::size_t padding = wire.size() - n;
  if (wire.size() < n) return false;
  if (type == 4 && padding != 0) return false;
  if (type != 4 && (padding > 256 || (padding == 0 && n + 256 <= 65535))) return false;
  const std::size_t total = wire.size();
  if (wire[1] != v2_tag(total)) return false;
  for (std::size_t j = 0; j < n; ++j) {
    if (j != 1 && wire[j] != (j < prefix ? sent[j] ^ v2_stream(total, j) : sent[j])) return false;
  }
  return true;
}

// What the format delivers to the client for `wire` from the server, or nothing when dropped.
std::optional<Bytes> inbound_delivery(LwoVersion version, const Bytes& wire) {
  const std::size_t n = wire.size();
  Bytes plain = wire;
  if (version == LwoVersion::V1) {
    const std::size_t prefix = n == 0 ? 0 : v1_prefix(wire[0] ^ CLIENT_KEY[0]);
    if (prefix == 0 || n < prefix) return plain;
    for (std::size_t i = 0; i < prefix; ++i) plain[i] ^= CLIENT_KEY[i % 32];
    plain[1] = 0;
    return plain;
  }
  if (n < 2 || (wire[1] & 0xC0) != 0x40) return plain;
  if (n < 4 || wire[1] != v2_tag(n) || wire[2] != v2_stream(n, 2) || wire[3] != v2_stream(n, 3)) {
    return std::nullopt;
  }
  const auto type = static_cast<std::uint8_t>(wire[0] ^ v2_stream(n, 0));
  const bool fits = (type == 1 && n >= 148 && n <= 404) || (type == 2 && n >= 92 && n <= 348) ||
                    (type == 4 && n >= 32);
  if (!fits) return std::nullopt;
  for (std::size_t j = 0; j < v2_prefix(type); ++j) plain[j] ^= v2_stream(n, j);
  plain[1] = 0;
  if (type != 4) plain.resize(v2_prefix(type));
  return plain;
}

// The server's side of the format: a plain message disguised for the client.
Bytes seal(LwoVersion version, Bytes plain, std::mt19937& random) {
  if (version == LwoVersion::V1) {
    const std::size_t prefix = v1_prefix(plain[0]);
    for (std::size_t i = 0; i < prefix; ++i) plain[i] ^= CLIENT_KEY[i % 32];
    plain[1] = static_cast<std::uint8_t>(random() | 0x80);
    return plain;
  }
  const std::size_t prefix = v2_prefix(plain[0]);
  if (plain[0] != 4) {
    const Bytes padding = random_bytes(1 + random() % 256, random);
    plain.insert(plain.end(), padding.begin(), padding.end());
  }
  const std::size_t total = plain.size();
  for (std::size_t j = 0; j < prefix; ++j) plain[j] ^= v2_stream(total, j);
  plain[1] = v2_tag(total);
  return plain;
}

// Junk of one length class, shaped to reach each branch of the format: random, a plain type
// byte 1 to 4 (toward the server), or a type byte that decodes to 1 to 4 with, under v2, a
// valid or a broken tag (toward the client).
Bytes shaped_junk(LwoVersion version, std::size_t length, int shape, bool toward_server,
                  std::mt19937& random) {
  Bytes junk = random_bytes(length, random);
  if (shape == 0 || length == 0) return junk;
  const auto type = static_cast<std::uint8_t>(shape);  // 1 to 4
  if (toward_server) {
    junk[0] = type;
    if (length > 1 && random() % 2 == 0) junk[1] = 0;
  } else if (version == LwoVersion::V1) {
    junk[0] = type ^ CLIENT_KEY[0];
  } else {
    junk[0] = type ^ v2_stream(length, 0);
    if (length > 1) junk[1] = v2_tag(length);
    if (length > 2) junk[2] = v2_stream(length, 2);
    if (length > 3) junk[3] = v2_stream(length, 3) ^ (random() % 4 == 0 ? 1 : 0);
  }
  return junk;
}

Bytes wireguard_message(std::uint8_t type, std::size_t length, std::mt19937& random) {
  Bytes message = random_bytes(length, random);
  message[0] = type;
  message[1] = message[2] = message[3] = 0;
  return message;
}

// The fake WireGuard client, the fake VPN server, and the strangers around them.
class LwoHostile : public ::testing::TestWithParam<LwoVersion> {
 protected:
  void SetUp() override {
    ASSERT_GE(server_.get(), 0);
    ASSERT_GE(client_.get(), 0);
    ASSERT_GE(stranger_local_.get(), 0) << "127.0.0.2 is not usable";
    server_port_ = local_port(server_.get());
    // The server's address with another port, and the server's port on another address.
    stranger_ip_ = udp_socket_on("127.0.0.2", server_port_);
    ASSERT_GE(stranger_ip_.get(), 0);
    const char* name = GetParam() == LwoVersion::V1 ? "v1" : "v2";
    program_.emplace(std::vector<std::string>{
        program_path(), "--server", "127.0.0.1", "--port", std::to_string(server_port_), "lwo",
        "--server-public-key", SERVER_KEY_BASE64, "--public-key", CLIENT_KEY_BASE64,
        "--lwo-version", name});
    ASSERT_NE(program_->port(), 0) << program_->process().all_stderr();
    local_ = address_of("127.0.0.1", program_->port());
  }

  // Sends `datagram` from `from` to the program's local socket and checks what the server gets.
  void outbound(int from, const Bytes& datagram) {
    ++inputs_;
    ASSERT_TRUE(send_to(from, local_, datagram));
    const LwoVersion version = GetParam();
    // v2 pads handshakes: one that is already near the largest UDP payload may be padded past
    // it, and the system then refuses to send it (the loop drops it, as any failed send).
    const bool may_be_lost =
        version == LwoVersion::V2 && !datagram.empty() && (datagram[0] == 1 || datagram[0] == 2) &&
        datagram.size() >= v2_prefix(datagram[0]) && datagram.size() + 256 > MAX_UDP_PAYLOAD;
    sockaddr_in sender{};
    const auto wire = receive_from(server_.get(), sender, may_be_lost ? 300ms : 5s);
    if (!wire) {
      EXPECT_TRUE(may_be_lost) << "lost: " << datagram.size()
                               << " bytes, byte 0 = " << (datagram.empty() ? -1 : datagram[0]);
      send_failed_ = true;
      return;
    }
    relay_ = sender;
    EXPECT_TRUE(outbound_matches(version, datagram, *wire))
        << "altered: " << datagram.size() << " bytes became " << wire->size();
  }

  // Sends `wire` to the program's server socket from `from` (the server unless a stranger) and
  // checks what the client gets: the format's delivery, or nothing.
  void inbound(int from, const Bytes& wire) {
    ++inputs_;
    ASSERT_TRUE(relay_.has_value());
    ASSERT_TRUE(send_to(from, *relay_, wire));
    std::optional<Bytes> expected;
    if (from == server_.get()) expected = inbound_delivery(GetParam(), wire);
    if (!expected) {
      // A datagram that passes unchanged follows it: that one must be the next to arrive. It
      // also keeps dropped datagrams from piling up in the program's receive queue, where the
      // system would drop those behind them.
      ++dropped_;
      ASSERT_TRUE(send_to(server_.get(), *relay_, PROBE));
      expected = PROBE;
    }
    sockaddr_in sender{};
    const auto plain = receive_from(client_.get(), sender, 5s);
    ASSERT_TRUE(plain.has_value()) << "not delivered: " << expected->size() << " bytes";
    EXPECT_EQ(*plain, *expected) << wire.size() << " bytes altered or out of order";
    EXPECT_EQ(sender.sin_port, local_.sin_port);
  }

  // One byte: too short for a type under v1 (0xEE XOR K[0] is no type) and for a tag under v2.
  const Bytes PROBE{0xEE};

  // A clean exchange: a handshake and transport data each way come through unaltered.
  void clean_exchange(std::mt19937& random) {
    const LwoVersion version = GetParam();
    for (const auto& [type, length] : {std::pair<std::uint8_t, std::size_t>{1, 148}, {4, 1400}}) {
      const Bytes plain = wireguard_message(type, length, random);
      ASSERT_TRUE(send_to(client_.get(), local_, plain));
      sockaddr_in sender{};
      const auto wire = receive_from(server_.get(), sender, 5s);
      ASSERT_TRUE(wire.has_value()) << "the clean exchange failed toward the server";
      EXPECT_TRUE(outbound_matches(version, plain, *wire));
      relay_ = sender;
    }
    for (const auto& [type, length] : {std::pair<std::uint8_t, std::size_t>{2, 92}, {4, 1400}}) {
      const Bytes plain = wireguard_message(type, length, random);
      ASSERT_TRUE(send_to(server_.get(), *relay_, seal(version, plain, random)));
      sockaddr_in sender{};
      const auto received = receive_from(client_.get(), sender, 5s);
      ASSERT_TRUE(received.has_value()) << "the clean exchange failed toward the client";
      EXPECT_EQ(*received, plain);
    }
  }

  Fd server_ = udp_socket_on("127.0.0.1");
  Fd client_ = udp_socket_on("127.0.0.1");
  Fd stranger_local_ = udp_socket_on("127.0.0.2");  // another local sender
  Fd stranger_port_ = udp_socket_on("127.0.0.1");   // the server's address, another port
  Fd stranger_ip_;                                  // the server's port, another address
  std::uint16_t server_port_ = 0;
  std::optional<Program> program_;
  sockaddr_in local_{};
  std::optional<sockaddr_in> relay_;  // the program's server socket, seen from the server
  std::size_t inputs_ = 0;
  std::size_t dropped_ = 0;
  bool send_failed_ = false;  // a handshake padded past the largest payload was refused
};

TEST_P(LwoHostile, SurvivesJunkOnBothSocketsAndStillRelaysExactlyWhatTheFormatSays) {
  const LwoVersion version = GetParam();
  std::mt19937 random(version == LwoVersion::V1 ? 71 : 72);
  clean_exchange(random);
  ASSERT_FALSE(HasFailure());
  const Usage start = settled_usage_of(program_->pid());

  // Every length class toward the server, in every shape, from the client; then from another
  // local sender, which the local socket takes like the client (the answers would follow it).
  for (const std::size_t length : LENGTH_CLASSES) {
    for (int shape = 0; shape <= 4; ++shape) {
      outbound(client_.get(), shaped_junk(version, length, shape, true, random));
    }
    outbound(stranger_local_.get(), random_bytes(length, random));
    if (HasFailure()) return;  // one mismatch puts every later datagram out of step
  }
  const std::size_t toward_server = inputs_;

  // Every length class toward the client, from the server, once the client has spoken again.
  outbound(client_.get(), wireguard_message(4, 32, random));
  for (const std::size_t length : LENGTH_CLASSES) {
    for (int shape = 0; shape <= 4; ++shape) {
      inbound(server_.get(), shaped_junk(version, length, shape, false, random));
    }
    if (HasFailure()) return;
  }
  // The same from the server's address on another port and from the server's port on another
  // address: all dropped, even those the format would accept.
  for (const std::size_t length : LENGTH_CLASSES) {
    inbound(stranger_port_.get(), shaped_junk(version, length, 1 + length % 4, false, random));
    inbound(stranger_ip_.get(), shaped_junk(version, length, 1 + length % 4, false, random));
  }
  inbound(server_.get(), seal(version, wireguard_message(4, 64, random), random));
  const std::size_t toward_client = inputs_ - toward_server - 1;

  // Random bytes of random lengths, both ways.
  constexpr std::size_t RANDOM_ROUNDS = 150;
  for (std::size_t i = 0; i < RANDOM_ROUNDS; ++i) {
    outbound(client_.get(), random_bytes(random_length(random), random));
    inbound(server_.get(), random_bytes(random_length(random), random));
    if (HasFailure()) return;
  }
  inbound(server_.get(), seal(version, wireguard_message(4, 64, random), random));

  clean_exchange(random);
  ASSERT_TRUE(program_->running()) << program_->process().all_stderr();
  const Usage end = settled_usage_of(program_->pid());
  program_->process().stop();
  const std::string err = program_->process().all_stderr();
  // The one failure that the program reports: the refused send, once.
  const std::vector<std::string> expected_errors =
      send_failed_ ? std::vector<std::string>{"[ERROR] lwo v2 out: send_to failed, dropping "
                                              "datagrams: Message too long (os error 90)"}
                   : std::vector<std::string>{};
  EXPECT_EQ(error_lines(err), expected_errors) << err;

  std::printf(
      "[ hostile  ] lwo %s: %zu inputs (%zu toward the server, %zu toward the client, %zu random "
      "rounds both ways), %zu dropped as the format says, crashes 0; %s\n",
      version == LwoVersion::V1 ? "v1" : "v2", inputs_, toward_server, toward_client, RANDOM_ROUNDS,
      dropped_, describe(start, end).c_str());
  EXPECT_EQ(end.descriptors, start.descriptors);
  EXPECT_LT(end.rss_kib, start.rss_kib + RSS_GROWTH_LIMIT_KIB);
}

INSTANTIATE_TEST_SUITE_P(BothVersions, LwoHostile,
                         ::testing::Values(LwoVersion::V1, LwoVersion::V2), [](const auto& info) {
                           return info.param == LwoVersion::V1 ? std::string("V1")
                                                               : std::string("V2");
                         });

}  // namespace
}  // namespace quillon::test::hostile
