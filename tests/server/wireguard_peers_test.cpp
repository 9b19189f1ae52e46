// SPDX-License-Identifier: MIT
// Reading a WireGuard interface's peers: the control socket's text answer and the kernel's
// generic netlink messages, both written out by hand here, and the lookup of a client's key by
// the endpoint WireGuard recorded for it.
#include "server/wireguard_peers.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "support/fixtures.hpp"
#include "support/server.hpp"

namespace quillon::server::wg {
namespace {

using Bytes = std::vector<std::uint8_t>;
using asio::ip::udp;

// Netlink integers are in host order, while put16 and put32 write the low byte first, so the
// expected and the fed bytes agree with the host's own layout only on a little-endian machine. A
// big-endian build stops here instead of failing in the tests.
static_assert(std::endian::native == std::endian::little,
              "the netlink bytes below are written for a little-endian host");

using test::server_side::hex_key;

// The same three peers appear in the text answer and in the netlink dump: FIRST with an IPv4
// endpoint, SECOND with an IPv6 one, THIRD with none.
const WireGuardKey FIRST = test::key_from(0x60);
const WireGuardKey SECOND = test::key_from(0x80);
const WireGuardKey THIRD = test::key_from(0xA0);

udp::endpoint at(const char* ip, std::uint16_t port) {
  return {asio::ip::make_address(ip), port};
}

// The answer of wireguard-go to "get=1": the device's lines, then each peer's, then errno.
std::string uapi_answer(std::string_view errno_line = "errno=0") {
  // A public_key line starts a new peer, and the lines up to the next one belong to it. The
  // device's own lines come before the first, and FIRST carries extra fields such as tx_bytes that
  // must not disturb the reading.
  return "private_key=" + std::string(64, 'e') + "\nlisten_port=51820\n" +
         "public_key=" + hex_key(FIRST) + "\npreshared_key=" + std::string(64, '0') +
         "\nprotocol_version=1\nendpoint=127.0.0.1:41000\nlast_handshake_time_sec=1700000000\n"
         "last_handshake_time_nsec=5\ntx_bytes=148\nrx_bytes=92\n"
         "persistent_keepalive_interval=0\nallowed_ip=10.0.0.2/32\n" +
         "public_key=" + hex_key(SECOND) + "\nendpoint=[::1]:41001\nallowed_ip=10.0.0.3/32\n" +
         "public_key=" + hex_key(THIRD) + "\nallowed_ip=10.0.0.4/32\n" + std::string(errno_line) +
         "\n\n";
}

TEST(UapiAnswer, GivesEachPeersKeyWithItsEndpointIfAny) {
  const auto peers = parse_uapi_response(uapi_answer());
  ASSERT_TRUE(peers.has_value()) << peers.error();
  ASSERT_EQ(peers->size(), 3u);
  EXPECT_EQ((*peers)[0].public_key, FIRST);
  EXPECT_EQ((*peers)[0].endpoint, at("127.0.0.1", 41000));
  EXPECT_EQ((*peers)[1].public_key, SECOND);
  EXPECT_EQ((*peers)[1].endpoint, at("::1", 41001));
  EXPECT_EQ((*peers)[2].public_key, THIRD);
  // THIRD has no endpoint line, so it must come out empty rather than with the endpoint of SECOND
  // before it.
  EXPECT_FALSE((*peers)[2].endpoint.has_value());
}

TEST(UapiAnswer, IsCompleteOnlyAtTheEmptyLine) {
  const std::string answer = uapi_answer();
  EXPECT_TRUE(uapi_response_complete(answer));
  // Without its last character the answer ends in "errno=0" and a single newline: the empty line
  // has not arrived, so a reader has to wait for more.
  EXPECT_FALSE(uapi_response_complete(answer.substr(0, answer.size() - 1)));
  EXPECT_FALSE(uapi_response_complete("errno=0"));
}

TEST(UapiAnswer, RefusesAnErrorOrMalformedLines) {
  // The three peers in this answer are well formed; the errno line alone turns the result into an
  // error.
  const auto failed = parse_uapi_response(uapi_answer("errno=19"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "No such device (os error 19)");
  EXPECT_FALSE(parse_uapi_response("public_key=abc\nerrno=0\n\n").has_value());
  // The key is good here, so the refusal can come only from the endpoint.
  EXPECT_FALSE(
      parse_uapi_response("public_key=" + hex_key(FIRST) + "\nendpoint=nowhere\nerrno=0\n\n")
          .has_value());
  // The empty line makes this answer complete, which is not enough for it to be accepted.
  EXPECT_FALSE(parse_uapi_response("listen_port=1\n\n").has_value()) << "no errno";
  EXPECT_FALSE(parse_uapi_response("nonsense\nerrno=0\n\n").has_value());
}

TEST(KeyForEndpoint, MatchesAddressAndPortWithMappedAddressesAsIpv4) {
  const auto peers = *parse_uapi_response(uapi_answer());
  EXPECT_EQ(key_for_endpoint(peers, at("127.0.0.1", 41000)), FIRST);
  // A dual-stack socket reports an IPv4 client in this mapped form, while WireGuard may have
  // recorded the plain address; both have to lead to the same peer.
  EXPECT_EQ(key_for_endpoint(peers, at("::ffff:127.0.0.1", 41000)), FIRST);
  EXPECT_EQ(key_for_endpoint(peers, at("::1", 41001)), SECOND);
  // The address of FIRST with the port of SECOND: each half is known, but not as a pair, so no key
  // is given.
  EXPECT_FALSE(key_for_endpoint(peers, at("127.0.0.1", 41001)).has_value());
  EXPECT_FALSE(key_for_endpoint(peers, at("127.0.0.2", 41000)).has_value());
}

// --- Netlink, written out field by field (host byte order, as netlink has it) ----------------

void put16(Bytes& out, std::uint16_t v) {
  // The casts keep the low eight bits, so 0x1234 becomes 34 12.
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(Bytes& out, std::uint32_t v) {
  // Low half first: 0x80000000 becomes 00 00 00 80.
  put16(out, static_cast<std::uint16_t>(v));
  put16(out, static_cast<std::uint16_t>(v >> 16));
}
void pad4(Bytes& out) {
  while (out.size() % 4 != 0) out.push_back(0);
}
// An attribute: length (header included, padding not), type, payload, padding to 4.
Bytes attribute(std::uint16_t type, const Bytes& payload) {
  Bytes out;
  // The padding stays out of this length: a 10-byte payload gives 14 in a buffer of 16 bytes. In a
  // nested attribute the payload is made of children already padded, so their padding does count
  // in the outer length.
  put16(out, static_cast<std::uint16_t>(4 + payload.size()));
  put16(out, type);
  out.insert(out.end(), payload.begin(), payload.end());
  // The buffer starts with this attribute, so padding its size also aligns whatever is appended
  // next.
  pad4(out);
  return out;
}
// The flag shares the 16-bit type field: NESTED | 8 goes out as 08 80, and a reader has to mask it
// off to find type 8.
constexpr std::uint16_t NESTED = 0x8000;
// A message: 16-byte header, then for generic netlink the command, version and two zero bytes.
Bytes message(std::uint16_t type, std::uint16_t flags, const Bytes& body) {
  Bytes out;
  // The length covers the header and the body, with no padding added here. Messages can be joined
  // back to back because the bodies joined below are multiples of four bytes.
  put32(out, static_cast<std::uint32_t>(16 + body.size()));
  put16(out, type);
  put16(out, flags);
  put32(out, 2);  // sequence
  put32(out, 0);  // port id of the kernel
  out.insert(out.end(), body.begin(), body.end());
  return out;
}
Bytes genl(std::uint8_t command, const Bytes& attributes) {
  Bytes out = {command, 1, 0, 0};
  out.insert(out.end(), attributes.begin(), attributes.end());
  return out;
}
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes key_bytes(const WireGuardKey& key) {
  return Bytes(key.begin(), key.end());
}
Bytes sockaddr_v4(const char* ip, std::uint16_t port) {
  // Zeroing first gives the unused tail of the structure defined bytes, since the whole of it is
  // copied out below.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // The port is in network order even inside netlink: 41000 is 0xA028 and is stored as A0 28,
  // unlike the fields written by put16.
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  const auto* p = reinterpret_cast<const std::uint8_t*>(&a);
  return Bytes(p, p + sizeof a);
}
Bytes sockaddr_v6(const char* ip, std::uint16_t port) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  ::inet_pton(AF_INET6, ip, &a.sin6_addr);
  const auto* p = reinterpret_cast<const std::uint8_t*>(&a);
  return Bytes(p, p + sizeof a);
}
// NLMSG_ERROR with `field` as its error field, then the request's header.
Bytes error_answer(std::uint32_t field) {
  Bytes body;
  put32(body, field);
  // Four bytes of error and 16 zeros for the request's header make a body of 20 bytes and a
  // message of 36.
  body.resize(body.size() + 16, 0);
  return message(2, 0, body);
}
Bytes error_message(int error) {
  // ENOENT, 2, becomes 0xFFFFFFFE, the two's complement of -2 that the kernel puts in this field.
  return error_answer(static_cast<std::uint32_t>(-error));
}

TEST(NetlinkRequests, AreTheBytesOfTheFamilyAndDeviceRequests) {
  // 36 is 16 for the netlink header, 4 for the generic one and 16 for the attribute. The
  // attribute's own length, 14, leaves out the two zeros that end it.
  const Bytes family = {
      0x24, 0,    0,   0,  // length 36
      0x10, 0x00,          // GENL_ID_CTRL
      0x01, 0x00,          // NLM_F_REQUEST
      7,    0,    0,   0,  // sequence
      0,    0,    0,   0,  // port id
      3,    1,    0,   0,  // CTRL_CMD_GETFAMILY, version 1
      14,   0,    2,   0,  // CTRL_ATTR_FAMILY_NAME, 4 + 10 bytes
      'w',  'i',  'r', 'e', 'g', 'u', 'a', 'r', 'd', 0, 0, 0,
  };
  EXPECT_EQ(family_request(7), family);
  // "wg0" with its terminating zero fills four bytes, so no padding follows: 16 + 4 + 8 = 28.
  const Bytes device = {
      0x1C, 0,    0,   0,  // length 28
      0x34, 0x12,          // the family's number
      0x01, 0x03,          // NLM_F_REQUEST | NLM_F_DUMP
      9,    0,    0,   0,  // sequence
      0,    0,    0,   0,  // port id
      0,    1,    0,   0,  // WG_CMD_GET_DEVICE, version 1
      8,    0,    2,   0,  // WGDEVICE_A_IFNAME, 4 + 4 bytes
      'w',  'g',  '0', 0,
  };
  EXPECT_EQ(device_request(0x1234, "wg0", 9), device);
}

TEST(NetlinkFamilyReply, GivesTheFamilyNumberOrSaysTheKernelHasNoWireguard) {
  Bytes id;
  put16(id, 0x1F);
  // The name comes before the number, so the parser has to walk the attributes by type and length
  // instead of reading a fixed position.
  const Bytes reply =
      message(0x10, 0,
              genl(1, concat({attribute(2, Bytes{'w', 'i', 'r', 'e', 'g', 'u', 'a', 'r', 'd', 0}),
                              attribute(1, id)})));
  const auto family = parse_family_reply(reply);
  ASSERT_TRUE(family.has_value()) << family.error();
  EXPECT_EQ(*family, 0x1F);

  const auto missing = parse_family_reply(error_message(ENOENT));
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("the kernel has no WireGuard"), std::string::npos);
  // Three bytes are less than a 16-byte message header.
  EXPECT_FALSE(parse_family_reply(Bytes{1, 2, 3}).has_value());
}

TEST(NetlinkDeviceDump, GathersPeersOverSeveralMessagesAndMergesASplitPeer) {
  // Attribute numbers have meaning only within their level: type 1 is the interface index in the
  // device, the public key in a peer and the address family in an allowed IP.
  Bytes index;
  put32(index, 5);
  const Bytes allowed = attribute(NESTED | 9, attribute(NESTED | 0, attribute(1, Bytes{2, 0})));
  const Bytes first_peers = attribute(
      NESTED | 8,
      concat(
          {attribute(NESTED | 0, concat({attribute(1, key_bytes(FIRST)),
                                         attribute(4, sockaddr_v4("127.0.0.1", 41000)), allowed})),
           attribute(NESTED | 1, concat({attribute(1, key_bytes(SECOND)),
                                         attribute(4, sockaddr_v6("::1", 41001))}))}));
  // The second peer's allowed IPs did not fit: it comes again, with its key only.
  const Bytes second_peers = attribute(
      NESTED | 8, concat({attribute(NESTED | 0, concat({attribute(1, key_bytes(SECOND)), allowed})),
                          attribute(NESTED | 1, attribute(1, key_bytes(THIRD)))}));
  const Bytes first = message(0x1F, 2, genl(0, concat({attribute(1, index), first_peers})));
  // Two messages in one buffer: feed has to go on by the length in the first header to reach the
  // NLMSG_DONE (type 3) that ends the dump.
  const Bytes second =
      concat({message(0x1F, 2, genl(0, second_peers)), message(3, 2, Bytes{0, 0, 0, 0})});

  DeviceDumpParser parser;
  const auto not_yet = parser.feed(first);
  ASSERT_TRUE(not_yet.has_value()) << not_yet.error();
  // False means that the bytes were good but the dump goes on; an error would have no value at
  // all.
  EXPECT_FALSE(*not_yet);
  const auto done = parser.feed(second);
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_TRUE(*done);

  const auto& peers = parser.peers();
  // Four peer entries were fed, and the two of SECOND count as one.
  ASSERT_EQ(peers.size(), 3u);
  EXPECT_EQ(key_for_endpoint(peers, at("127.0.0.1", 41000)), FIRST);
  // The later entry of SECOND had no endpoint, and merging it must not erase the one from the
  // first message.
  EXPECT_EQ(key_for_endpoint(peers, at("::1", 41001)), SECOND);
  EXPECT_EQ(peers[2].public_key, THIRD);
  EXPECT_FALSE(peers[2].endpoint.has_value());
}

TEST(NetlinkDeviceDump, ReportsErrorsAndMalformedBytes) {
  DeviceDumpParser missing;
  const auto no_device = missing.feed(error_message(ENODEV));
  ASSERT_FALSE(no_device.has_value());
  EXPECT_EQ(no_device.error(), "no such WireGuard interface");

  // A fresh parser for each case, so that nothing is carried over from the failure before.
  DeviceDumpParser refused;
  const auto denied = refused.feed(error_message(EPERM));
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error(), "Operation not permitted (os error 1)");

  // An attribute that claims more bytes than its message holds.
  Bytes bad = message(0x1F, 2, genl(0, Bytes{200, 0, 8, 0x80}));
  // The attribute claims 200 bytes in a message of 24: 16 of netlink header, 4 of generic header
  // and the attribute's own 4.
  DeviceDumpParser malformed;
  EXPECT_FALSE(malformed.feed(bad).has_value());
}

// The error field holds a negated errno, -4095 to -1 (0 acknowledges). Anything else is a
// malformed answer: a protocol error, the most negative value too (negating it overflows).
TEST(NetlinkErrorAnswer, OutsideTheNegatedErrnoRangeIsAProtocolError) {
  const Bytes most_negative = {
      0x24, 0, 0, 0,                                         // length 36
      2,    0, 0, 0,                                         // NLMSG_ERROR, no flags
      2,    0, 0, 0,                                         // sequence
      0,    0, 0, 0,                                         // port id
      0,    0, 0, 0x80,                                      // error -2^31
      0,    0, 0, 0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // the request's header
  };
  // Checks the helper against bytes written by hand, since the cases below are built with it.
  ASSERT_EQ(error_answer(0x80000000), most_negative);
  const std::string protocol_error = "Protocol error (os error 71)";
  // The values sit on both sides of the limits: 0xFFFFF001 is -4095, the last that counts as an
  // errno, and 0xFFFFF000 is one beyond it. Positive values, from 1 up to the largest, are refused
  // too.
  const struct {
    std::uint32_t field;
    std::string text;
  } cases[] = {
      {0x80000000, protocol_error},
      {0xFFFFF000, protocol_error},  // -4096
      {0x00000001, protocol_error},
      {0x7FFFFFFF, protocol_error},
      {0xFFFFFFFF, "Operation not permitted (os error 1)"},
      {0xFFFFF001, "Unknown error 4095 (os error 4095)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    const auto family = parse_family_reply(error_answer(c.field));
    ASSERT_FALSE(family.has_value());
    EXPECT_EQ(family.error(), c.text);
    // The dump parser must give the same text as the family reply for the same field.
    DeviceDumpParser parser;
    const auto dump = parser.feed(error_answer(c.field));
    ASSERT_FALSE(dump.has_value());
    EXPECT_EQ(dump.error(), c.text);
  }
}

}  // namespace
}  // namespace quillon::server::wg
