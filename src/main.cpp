#include "cli.hpp"
#include "obfuscators/factory.hpp"
#include "obfuscators/log_bridge.hpp"

#include <fmt/format.h>

#include <csignal>
#include <cstdio>

int main(int argc, char** argv) {
  // A write to a closed pipe or connection fails with EPIPE instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);

  auto config = quillon::cli::parse_command_line(argc, argv);
  if (!config) {
    return config.error();
  }

  quillon::install_log_callback(quillon::log_to_stderr);

  auto obfuscator = quillon::create_obfuscator(*config);
  if (!obfuscator) {
    fmt::print(stderr, "error: failed to start obfuscator: {}\n", obfuscator.error().display());
    return 1;
  }

  // Flushed at once so that a parent reading a pipe learns the port before traffic flows. A
  // closed standard output is no reason to stop relaying.
  std::fprintf(stdout, "listening on 127.0.0.1:%u\n", unsigned{(*obfuscator)->local_udp_port()});
  std::fflush(stdout);

  const auto outcome = (*obfuscator)->run(std::make_shared<std::atomic<bool>>(false));
  obfuscator->reset();
  return outcome == quillon::RunOutcome::FailedToStart ? 1 : 0;
}
