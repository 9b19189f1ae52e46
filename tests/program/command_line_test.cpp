// SPDX-License-Identifier: MIT
// The built program's command line, one case for each way it ends: the parser's texts and
// statuses are checked in process (tests/src), what is left to see here is which stream each
// text reaches and that nothing of an obfuscator is created before the parse succeeded.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/version.hpp"
#include "support/fixtures.hpp"
#include "support/process.hpp"

namespace quillon {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> with_program(const std::vector<std::string>& args) {
  std::vector<std::string> argv{test::program_path()};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

struct ExitPath {
  const char* name;
  std::vector<std::string> args;
  int status;
  std::string out_starts;  // empty: standard output stays empty
  std::string err_starts;  // empty: standard error stays empty
};

TEST(ProgramCommandLine, EachWayToEndBeforeTheFactoryWritesToItsStreamWithItsStatus) {
  const ExitPath paths[] = {
      {"a refused value",
       {"--server", "192.0.2.1", "--port", "0", "udp-over-tcp"},
       2,
       "",
       "error: invalid value '0' for '--port <PORT>': port cannot be 0\n"},
      {"help", {"--help"}, 0, "Run a Quillon obfuscator as a standalone local proxy\n", ""},
      {"version", {"-V"}, 0, "quillon-obfuscator " + std::string(VERSION) + "\n", ""},
      {"help of an unknown subcommand",
       {"help", "tcp-over-udp"},
       2,
       "",
       "error: The subcommand 'tcp-over-udp' wasn't recognized\n"},
  };
  for (const auto& path : paths) {
    SCOPED_TRACE(path.name);
    const auto result = test::run_to_end(with_program(path.args), 10s);
    ASSERT_EQ(result.status.signal, 0);
    EXPECT_EQ(result.status.code, path.status) << result.err;
    EXPECT_TRUE(result.out.starts_with(path.out_starts)) << result.out;
    EXPECT_EQ(result.out.empty(), path.out_starts.empty()) << result.out;
    EXPECT_TRUE(result.err.starts_with(path.err_starts)) << result.err;
    EXPECT_EQ(result.err.empty(), path.err_starts.empty()) << result.err;
    // Nothing of the obfuscator is created on these paths, so no log line appears.
    EXPECT_EQ(result.err.find("[INFO]"), std::string::npos) << result.err;
  }
}

TEST(ProgramCommandLine, AHelpRequestAndTheHelpSubcommandPrintTheSameText) {
  const auto flag = test::run_to_end(with_program({"--help"}), 10s);
  const auto command = test::run_to_end(with_program({"help"}), 10s);
  const auto missing = test::run_to_end(with_program({}), 10s);
  EXPECT_EQ(flag.out, command.out);
  EXPECT_EQ(flag.out, missing.err);
  EXPECT_EQ(missing.status.code, 2);
}

TEST(ProgramCommandLine, AnAcceptedCommandLineReachesTheFactory) {
  // Past the parser the factory logs the configuration first, whatever it then decides.
  const auto result = test::run_to_end(
      with_program({"-s", "2001:0db8:0:0:0:0:0:1", "-p", "+443", "lwo", "--server-public-key",
                    test::SERVER_KEY_BASE64, "--lwo-version", "v1"}),
      10s);
  EXPECT_NE(result.err.find("[INFO] Creating obfuscator for config: Config {\n"), std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find("    server_ipv6: Some(\n        2001:db8::1,\n    ),\n"),
            std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find("    server_port: 443,\n"), std::string::npos);
  // Without --public-key, version 1 is refused by the factory, not by the parser: the one
  // creation failure that every other one ends like (status 1 and this line).
  EXPECT_TRUE(result.err.ends_with(
      "error: failed to start obfuscator: LWO v1 requires the WireGuard public key\n"))
      << result.err;
  EXPECT_EQ(result.status.code, 1);
  EXPECT_EQ(result.out, "");
}

}  // namespace
}  // namespace quillon
