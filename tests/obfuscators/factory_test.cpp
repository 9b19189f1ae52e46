// SPDX-License-Identifier: MIT
#include "obfuscators/factory.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/fixtures.hpp"
#include "support/log_capture.hpp"
#include "support/unstopped_run.hpp"

namespace quillon {
namespace {

using test::key_from;
using test::open_descriptor_count;

// Gives a configuration with an IPv4 server and both keys set, so a test can spoil a single field
// and know that this field alone caused the refusal it sees.
Config lwo_config(LwoVersion version) {
  Config config;
  config.method = ObfuscationMethod::Lwo;
  config.server_ipv4 = asio::ip::make_address_v4("127.0.0.1");
  config.server_port = 51820;
  config.server_public_key = key_from(1);
  config.public_key = key_from(100);
  config.lwo_version = version;
  return config;
}

class Factory : public ::testing::Test {
 protected:
  void SetUp() override { capture_ = &test::capture_log(); }
  std::vector<std::string> messages() const { return capture_->messages(); }
  test::CapturingLogger* capture_ = nullptr;
};

TEST_F(Factory, RefusesTheMethodsThatAreNotImplementedWithoutOpeningAnything) {
  const std::pair<ObfuscationMethod, std::string> cases[] = {
      {ObfuscationMethod::NoObfuscation, "obfuscation method not implemented: NoObfuscation"},
      {ObfuscationMethod::Masque, "obfuscation method not implemented: Masque"},
      {ObfuscationMethod::Shadowsocks, "obfuscation method not implemented: Shadowsocks"},
  };
  for (const auto& [method, text] : cases) {
    Config config = lwo_config(LwoVersion::V1);
    // Everything but the method stays valid for LWO, so the refusal can only come from the method.
    config.method = method;
    // Counted before the call and again while the result is still alive: a socket left open by a
    // refused creation would make the second count higher.
    const int before = open_descriptor_count();
    auto result = create_obfuscator(config);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(), text);
    EXPECT_EQ(result.error().kind(), ObfuscatorError::Kind::InvalidInput);
    EXPECT_EQ(open_descriptor_count(), before);
    EXPECT_FALSE(is_built(method));
  }
}

TEST_F(Factory, SaysWhichMethodsItBuilds) {
  EXPECT_TRUE(is_built(ObfuscationMethod::Lwo));
  EXPECT_TRUE(is_built(ObfuscationMethod::UdpOverTcp));
  EXPECT_FALSE(is_built(static_cast<ObfuscationMethod>(99)));
}

TEST_F(Factory, LogsTheConfigurationFirst) {
  Config config = lwo_config(LwoVersion::V1);
  // A refused method is enough here: the configuration line has to be logged even when nothing
  // gets built, and the result can be ignored.
  config.method = ObfuscationMethod::Masque;
  (void)create_obfuscator(config);
  const auto lines = capture_->lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].level, log::Level::Info);
  EXPECT_EQ(lines[0].message, "Creating obfuscator for config: " + debug_string(config));
}

TEST_F(Factory, LwoWithoutServerKeyIsRefusedBeforeAnyVersionLine) {
  for (const auto version : {LwoVersion::V1, LwoVersion::V2}) {
    // The capture is shared by both passes. Without this, the V2 pass would also count the V1
    // pass's line and find 2 messages where 1 is expected.
    capture_->clear();
    Config config = lwo_config(version);
    config.server_public_key.reset();
    auto result = create_obfuscator(config);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(), "LWO requires the WireGuard server public key");
    EXPECT_EQ(result.error().kind(), ObfuscatorError::Kind::InvalidInput);
    EXPECT_EQ(messages().size(), 1u) << "only the configuration line is logged";
  }
}

TEST_F(Factory, LwoV1WithoutClientKeyLogsTheVersionThenRefuses) {
  Config config = lwo_config(LwoVersion::V1);
  config.public_key.reset();
  auto result = create_obfuscator(config);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "LWO v1 requires the WireGuard public key");
  const auto lines = messages();
  // Two lines, against one when the server key is missing: the server key is checked before the
  // version line, the client key after it. Asserted, because lines[1] is read next.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "Using LWO v1 obfuscation");
}

}  // namespace
}  // namespace quillon

namespace quillon {
namespace {

// The missing client key that stops v1 is accepted for v2, so creation gets as far as opening its
// sockets.
TEST_F(Factory, LwoV2WithoutClientKeyStartsAndASecondRunEndsByItself) {
  Config config = lwo_config(LwoVersion::V2);
  config.public_key.reset();
  auto result = create_obfuscator(config);
  ASSERT_TRUE(result.has_value()) << result.error().display();
  // The first star unwraps the expected, the second the pointer it holds. The reference is valid
  // only while result lives.
  auto& obfuscator = **result;
  EXPECT_NE(obfuscator.local_udp_port(), 0);
  EXPECT_GE(obfuscator.server_fd_ipv4(), 0);
  EXPECT_EQ(obfuscator.server_fd_ipv6(), -1);
  EXPECT_EQ(messages().back(), "Using LWO v2 obfuscation");

  // Already true, so the first run ends by itself on this thread. With false, nothing here would
  // ever set it and the test would hang.
  auto stop = std::make_shared<std::atomic<bool>>(true);
  EXPECT_EQ(obfuscator.run(stop), RunOutcome::Finished);
  EXPECT_EQ(stop.use_count(), 1) << "run keeps no reference to the stop flag";
  // The second run has nothing left to relay: it returns without waiting for a stop flag.
  EXPECT_EQ(test::run_unstopped(obfuscator), RunOutcome::Finished);
  // The numbers stay as they were after the sockets closed.
  EXPECT_NE(obfuscator.local_udp_port(), 0);
}

TEST_F(Factory, HandsUdpOverTcpConfigurationsToTheForwarder) {
  Config config;
  config.method = ObfuscationMethod::UdpOverTcp;
  // Only an IPv6 address is given, so the descriptors mirror the LWO case: -1 for IPv4 and a real
  // one for IPv6. No keys are set, and creation must succeed without them.
  config.server_ipv6 = asio::ip::make_address_v6("::1");
  config.server_port = 9;
  auto result = create_obfuscator(config);
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ((*result)->server_fd_ipv4(), -1);
  EXPECT_GE((*result)->server_fd_ipv6(), 0);
  EXPECT_NE((*result)->local_udp_port(), 0);
}

}  // namespace
}  // namespace quillon
