// SPDX-License-Identifier: MIT
#include "platform/redaction.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace quillon::log {
namespace {

TEST(Redaction, ShowsTheAddressWhenOffAndIsComputedOnlyOnce) {
  // The switch is computed once per process, so each case runs in a child of its own: the
  // value at the first formatting decides, a later change of the variable does not.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto check = [] {
    ::setenv("REDACT_LOGS", "0", 1);
    const Redacted address{{asio::ip::make_address("192.0.2.7"), 51820}};
    const bool first = fmt::format("{}", address) == "192.0.2.7:51820";
    ::setenv("REDACT_LOGS", "1", 1);
    const bool second = fmt::format("{}", address) == "192.0.2.7:51820";
    const Redacted v6{{asio::ip::make_address("2001:db8::1"), 443}};
    const bool third = fmt::format("{}", v6) == "[2001:db8::1]:443";
    std::exit(first && second && third ? 0 : 1);
  };
  EXPECT_EXIT(check(), ::testing::ExitedWithCode(0), "");
  const auto hidden = [] {
    ::setenv("REDACT_LOGS", "", 1);
    const Redacted address{{asio::ip::make_address("192.0.2.7"), 51820}};
    const bool first = fmt::format("{}", address) == "[REDACTED]";
    ::setenv("REDACT_LOGS", "0", 1);
    const bool second = fmt::format("{}/UDP", address) == "[REDACTED]/UDP";
    std::exit(first && second ? 0 : 1);
  };
  EXPECT_EXIT(hidden(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quillon::log
