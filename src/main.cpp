// SPDX-License-Identifier: MIT
#include <fmt/format.h>

#include <csignal>
#include <cstdio>

#include "cli.hpp"
#include "obfuscators/factory.hpp"
#include "obfuscators/log_bridge.hpp"
#include "platform/journal.hpp"
#include "platform/os_error.hpp"
#include "platform/service.hpp"
#include "traffic_report.hpp"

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
    const auto line =
        fmt::format("error: failed to start obfuscator: {}", obfuscator.error().display());
    // At error priority under the journal, like the [ERROR] lines; and the reason for the
    // failed start in `systemctl status`.
    fmt::print(stderr, "{}",
               quillon::journal::for_stderr(quillon::journal::Priority::Error, line + "\n"));
    quillon::service::notify_status(line);
    return 1;
  }

  // Started before the port is announced: whoever learns the port may ask for the traffic line.
  auto reporter = quillon::cli::TrafficReporter::start(**obfuscator);

  // Flushed at once so that a parent reading a pipe learns the port before traffic flows. A
  // closed standard output is no reason to stop relaying.
  const auto listening = fmt::format("listening on 127.0.0.1:{}", (*obfuscator)->local_udp_port());
  std::fprintf(stdout, "%s\n", listening.c_str());
  std::fflush(stdout);
  // Under a service manager, the start succeeds only now that the sockets are bound.
  if (const auto error = quillon::service::notify_ready(listening)) {
    LOG_WARN("quillon_obfuscator", "failed to notify the service manager: {}",
             quillon::os::error_text(error));
  }

  const auto outcome = (*obfuscator)->run(std::make_shared<std::atomic<bool>>(false));
  quillon::service::notify_stopping();
  reporter.reset();
  obfuscator->reset();
  return outcome == quillon::RunOutcome::FailedToStart ? 1 : 0;
}
