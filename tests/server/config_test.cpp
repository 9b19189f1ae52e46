// SPDX-License-Identifier: MIT
// The server configuration's check: which configurations it refuses and with which message, and
// that the server refuses them too before it opens anything.
#include "server/config.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "server/server.hpp"
#include "support/fixtures.hpp"
#include "support/server.hpp"

namespace quillon::test::server_side {
namespace {

// Runs a table of server configurations through server::validate and, for the refused ones,
// through server::Server::create as well. Each row starts from a fresh lwo_v1() configuration,
// edits it in place and names the exact error expected, with an empty text standing for
// acceptance. The rows cover single faults, settings that are tolerated, and pairs of faults that
// pin down which one is reported first.
constexpr const char* V1_WITHOUT_KEY_SOURCE =
    "lwo v1 disguises each answer with its client's public key: give '--client-public-key "
    "<KEY>' or '--wireguard-interface <NAME>'";
constexpr const char* V2_WITH_KEY_SOURCE =
    "'--client-public-key' and '--wireguard-interface' are for lwo v1 only: v2 uses the "
    "server's key both ways";

// A configuration that passes: lwo v1 with the one client's key, on 127.0.0.1.
server::ServerConfig lwo_v1() {
  // The lwo version is not set here, so the rows rely on the default being v1: the unchanged
  // configuration must pass, and v2 rows set the version themselves.
  auto config = config_for(ObfuscationMethod::Lwo, 51820);
  config.server_public_key = SERVER_KEY;
  config.client_public_key = CLIENT_KEY;
  return config;
}

TEST(ServerConfigCheck, RefusesEachFaultWithTheMessageToShow) {
  struct Case {
    const char* name;
    // Edits the row's own configuration in place; an empty lambda leaves the passing one as it is.
    std::function<void(server::ServerConfig&)> change;
    std::string error;  // "" when accepted
  };
  const Case cases[] = {
      {"lwo v1 with the client's key", [](auto&) {}, ""},
      {"lwo v1 by interface",
       [](auto& c) {
         // Without this reset the key alone would satisfy v1, and the row would not show that an
         // interface is enough.
         c.client_public_key.reset();
         c.wireguard_interface = "wg0";
       },
       ""},
      {"lwo v2 with the server's key only",
       [](auto& c) {
         c.lwo_version = LwoVersion::V2;
         c.client_public_key.reset();
       },
       ""},
      {"udp-over-tcp, lwo's settings left over",
       [](auto& c) { c.method = ObfuscationMethod::UdpOverTcp; }, ""},
      {"no threads is one thread", [](auto& c) { c.threads = 0; }, ""},
      {"lwo v1 without a key source", [](auto& c) { c.client_public_key.reset(); },
       V1_WITHOUT_KEY_SOURCE},
      {"lwo v2 with the client's key", [](auto& c) { c.lwo_version = LwoVersion::V2; },
       V2_WITH_KEY_SOURCE},
      {"lwo v2 with an interface",
       [](auto& c) {
         c.lwo_version = LwoVersion::V2;
         // Leaves the interface as the only fault, as the client's key would bring the same
         // message under v2.
         c.client_public_key.reset();
         c.wireguard_interface = "wg0";
       },
       V2_WITH_KEY_SOURCE},
      {"nowhere to listen", [](auto& c) { c.listen.clear(); }, "no address to listen on"},
      {"a cap of no sessions", [](auto& c) { c.max_sessions = 0; }, "a session cap of 0"},
      {"a method the client builds but the server does not serve",
       [](auto& c) { c.method = ObfuscationMethod::Masque; }, "the server does not serve masque"},
      {"no method", [](auto& c) { c.method = ObfuscationMethod::NoObfuscation; },
       "the server does not serve none"},
      {"a number that is no method", [](auto& c) { c.method = static_cast<ObfuscationMethod>(99); },
       "the server does not serve unknown"},
      // The method first: nothing else of a method that is not served means anything.
      {"an unserved method and nowhere to listen",
       [](auto& c) {
         c.method = ObfuscationMethod::Shadowsocks;
         c.listen.clear();
       },
       "the server does not serve shadowsocks"},
      {"nowhere to listen, and lwo v1 without a key source",
       [](auto& c) {
         // With both faults present, the missing address must be reported before the missing key
         // source.
         c.listen.clear();
         c.client_public_key.reset();
       },
       "no address to listen on"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, so that one row's edits cannot leak into the next.
    auto config = lwo_v1();
    c.change(config);
    const auto checked = server::validate(config);
    if (c.error.empty()) {
      EXPECT_TRUE(checked.has_value()) << checked.error();
      // Accepted rows end here, so Server::create never runs for them and no interface "wg0" has
      // to exist.
      continue;
    }
    // A failed ASSERT leaves the whole test, so error() is not read from a result that holds a
    // value, but the remaining rows are not run either.
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error(), c.error);
    // The server makes the same check before it binds or reads anything.
    const int before = open_descriptor_count();
    const auto created = server::Server::create(config);
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error(), c.error);
    EXPECT_EQ(open_descriptor_count(), before);
  }
}

}  // namespace
}  // namespace quillon::test::server_side
