// SPDX-License-Identifier: MIT
#include "obfuscators/config.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace quillon {
namespace {

// Splits at '\n' and drops it, so "a\nb" and "a\nb\n" both give two lines, and empty text gives
// none. A trailing newline therefore can't be seen in the result and has to be checked on the text
// itself.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// 0, 1, ..., 31.
WireGuardKey counting_key() {
  WireGuardKey key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  return key;
}

// 255, 254, ..., 224.
WireGuardKey falling_key() {
  WireGuardKey key;
  // Runs from 255 down to 255 - 31 = 224, so no value also occurs in counting_key(): a rendering
  // that swapped the two keys would show at the first byte.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(255 - i);
  return key;
}

// Sets only the method, the IPv4 address and the port. The tests rely on the other fields keeping
// Config's defaults, which render as None, 0 and V1.
Config udp_over_tcp_config() {
  Config config;
  config.method = ObfuscationMethod::UdpOverTcp;
  config.server_ipv4 = asio::ip::address_v4({192, 0, 2, 10});
  config.server_port = 443;
  return config;
}

TEST(ConfigDebugString, RendersAUdpOverTcpConfigurationInThirteenLines) {
  // Compares the whole text, so indentation, field order, the defaults and the missing newline
  // after the closing brace are all pinned here. The tests below look up lines by their index in
  // this layout.
  EXPECT_EQ(debug_string(udp_over_tcp_config()),
            "Config {\n"
            "    method: UdpOverTcp,\n"
            "    public_key: None,\n"
            "    server_ipv4: Some(\n"
            "        192.0.2.10,\n"
            "    ),\n"
            "    server_ipv6: None,\n"
            "    server_port: 443,\n"
            "    listen_port: 0,\n"
            "    server_public_key: None,\n"
            "    lwo_version: V1,\n"
            "    fwmark: None,\n"
            "}");
}

// An absent key takes one line; a present one takes 36: "Some(", "[", 32 bytes, "]," and "),". Two
// keys add 2 * 35 = 70 lines to the 13 of a configuration with one address, which makes 83.
TEST(ConfigDebugString, RendersBothKeysOfAnLwoConfigurationByteByByteIn83Lines) {
  Config config;
  config.method = ObfuscationMethod::Lwo;
  config.public_key = counting_key();
  config.server_ipv4 = asio::ip::address_v4({198, 51, 100, 7});
  config.server_port = 51820;
  config.listen_port = 40000;
  config.server_public_key = falling_key();
  config.lwo_version = LwoVersion::V2;

  const std::string text = debug_string(config);
  // Has to look at the text, as lines_of() would hide a final newline.
  EXPECT_NE(text.back(), '\n');
  const auto lines = lines_of(text);
  // Stops the test on a wrong count, because the checks below index up to lines[82].
  ASSERT_EQ(lines.size(), 83u);

  // public_key: lines 2 to 37.
  EXPECT_EQ(lines[1], "    method: Lwo,");
  EXPECT_EQ(lines[2], "    public_key: Some(");
  EXPECT_EQ(lines[3], "        [");
  EXPECT_EQ(lines[4], "            0,");
  EXPECT_EQ(lines[5], "            1,");
  EXPECT_EQ(lines[35], "            31,");
  EXPECT_EQ(lines[36], "        ],");
  EXPECT_EQ(lines[37], "    ),");
  // Byte i stands at index 4 + i, so byte 31 is at index 35, right before the closing bracket.
  for (int i = 0; i < 32; ++i) {
    EXPECT_EQ(lines[4 + i], "            " + std::to_string(i) + ",");
  }

  EXPECT_EQ(lines[38], "    server_ipv4: Some(");
  EXPECT_EQ(lines[39], "        198.51.100.7,");
  EXPECT_EQ(lines[40], "    ),");
  EXPECT_EQ(lines[41], "    server_ipv6: None,");
  EXPECT_EQ(lines[42], "    server_port: 51820,");
  EXPECT_EQ(lines[43], "    listen_port: 40000,");

  // server_public_key: lines 45 to 80.
  EXPECT_EQ(lines[44], "    server_public_key: Some(");
  EXPECT_EQ(lines[45], "        [");
  EXPECT_EQ(lines[46], "            255,");
  // Byte i of this key is at index 46 + i with the value 255 - i: the last one, i = 31, gives
  // index 77 and 224.
  EXPECT_EQ(lines[77], "            224,");
  EXPECT_EQ(lines[78], "        ],");
  EXPECT_EQ(lines[79], "    ),");

  EXPECT_EQ(lines[80], "    lwo_version: V2,");
  EXPECT_EQ(lines[81], "    fwmark: None,");
  EXPECT_EQ(lines[82], "}");
}

TEST(ConfigDebugString, RendersAPresentFwmarkLikeAnAddress) {
  Config config = udp_over_tcp_config();
  // The largest 32-bit value, 2^32 - 1; a rendering through a signed 32-bit type would print -1.
  config.fwmark = 4294967295u;
  const auto lines = lines_of(debug_string(config));
  // "fwmark: None," becomes three lines, so 13 grows to 15 and the closing brace moves from index
  // 12 to 14.
  ASSERT_EQ(lines.size(), 15u);
  EXPECT_EQ(lines[11], "    fwmark: Some(");
  EXPECT_EQ(lines[12], "        4294967295,");
  EXPECT_EQ(lines[13], "    ),");
  EXPECT_EQ(lines[14], "}");
}

TEST(ConfigDebugString, RendersAnIpv6ServerInItsRfc5952Form) {
  const struct {
    asio::ip::address_v6::bytes_type bytes;
    std::string_view text;
  } cases[] = {
      // Written 2001:0db8:0:0:0:0:0:1 on the command line.
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "2001:db8::1"},
      // A single zero group stays.
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}, "2001:db8:0:1:1:1:1:1"},
      // The first of two equal runs is shortened.
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1}, "2001:db8::1:0:0:1"},
      // IPv4-mapped.
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1}, "::ffff:192.0.2.1"},
      // IPv4 in the low bits but not mapped: hexadecimal, where inet_ntop writes "::1.2.3.4".
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}, "::102:304"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 1, 2, 3, 4}, "::ffff:0:102:304"},
  };
  // Only the IPv6 address is set, so server_ipv4 shrinks to one line at index 3 and the address
  // text lands at index 5; the total stays 13.
  for (const auto& c : cases) {
    Config config;
    config.method = ObfuscationMethod::UdpOverTcp;
    config.server_ipv6 = asio::ip::address_v6(c.bytes);
    config.server_port = 443;
    const auto lines = lines_of(debug_string(config));
    ASSERT_EQ(lines.size(), 13u) << c.text;
    EXPECT_EQ(lines[3], "    server_ipv4: None,") << c.text;
    EXPECT_EQ(lines[4], "    server_ipv6: Some(") << c.text;
    EXPECT_EQ(lines[5], "        " + std::string(c.text) + ",");
    EXPECT_EQ(lines[6], "    ),") << c.text;
  }
}

TEST(ConfigDebugString, NamesEveryMethodAndVersionByItsMember) {
  const struct {
    ObfuscationMethod method;
    std::string_view name;
  } methods[] = {
      {ObfuscationMethod::NoObfuscation, "NoObfuscation"},
      {ObfuscationMethod::Lwo, "Lwo"},
      {ObfuscationMethod::Masque, "Masque"},
      {ObfuscationMethod::UdpOverTcp, "UdpOverTcp"},
      {ObfuscationMethod::Shadowsocks, "Shadowsocks"},
  };
  for (const auto& m : methods) {
    // Each round starts from a fresh configuration, so only the method at index 1 differs between
    // them.
    Config config = udp_over_tcp_config();
    config.method = m.method;
    EXPECT_EQ(lines_of(debug_string(config))[1], "    method: " + std::string(m.name) + ",");
  }
  Config config = udp_over_tcp_config();
  // The version is rendered whatever the method is: this configuration still uses UdpOverTcp.
  config.lwo_version = LwoVersion::V2;
  EXPECT_EQ(lines_of(debug_string(config))[10], "    lwo_version: V2,");
}

TEST(ObfuscationMethods, AreFoundByTheirNumberAndNamedAsUsersWriteThem) {
  // The numbers are the C API's QUILLON_METHOD_* constants.
  const struct {
    std::uint32_t number;
    ObfuscationMethod method;
    std::string_view name;
  } methods[] = {
      {0, ObfuscationMethod::NoObfuscation, "none"},
      {1, ObfuscationMethod::Lwo, "lwo"},
      {2, ObfuscationMethod::Masque, "masque"},
      {3, ObfuscationMethod::UdpOverTcp, "udp-over-tcp"},
      {4, ObfuscationMethod::Shadowsocks, "shadowsocks"},
  };
  for (const auto& m : methods) {
    // An empty optional never equals a method, so a number that isn't found fails here too.
    EXPECT_EQ(obfuscation_method(m.number), m.method) << m.number;
    EXPECT_EQ(method_name(m.method), m.name);
  }
  // 5 is the first number past the last method. The two largest have the top bit set and would
  // turn negative in a signed 32-bit conversion, so a check of the upper bound alone would let
  // them through.
  for (const std::uint32_t number : {5u, 9u, 0x80000000u, 0xFFFFFFFFu}) {
    EXPECT_EQ(obfuscation_method(number), std::nullopt) << number;
    // Values without a member still get a name from both functions: lower case in the users'
    // spelling, capitalized in the members' spelling.
    EXPECT_EQ(method_name(static_cast<ObfuscationMethod>(number)), "unknown");
    EXPECT_EQ(to_string(static_cast<ObfuscationMethod>(number)), "Unknown");
  }
}

}  // namespace
}  // namespace quillon
