// SPDX-License-Identifier: MIT
// The server program: parse, bind, announce, serve until SIGINT or SIGTERM. SIGUSR1 logs the
// traffic summary, which is logged once more at exit. Under a service manager (Type=notify) it
// reports ready once every socket is bound, and stopping when a signal ends it. With --metrics,
// an endpoint on a thread of its own serves the counters to a monitoring system.
#include <fmt/format.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <iostream>

#include "obfuscators/log_bridge.hpp"
#include "platform/address.hpp"
#include "platform/journal.hpp"
#include "platform/log.hpp"
#include "platform/os_error.hpp"
#include "platform/service.hpp"
#include "platform/udp_offload.hpp"
#include "platform/version.hpp"
#include "server/metrics_server.hpp"
#include "server/server.hpp"
#include "server_cli.hpp"

namespace {

constexpr std::string_view TARGET = "server";

// Waits for the next signal: SIGUSR1 logs the summary and waits again; SIGINT and SIGTERM end
// the wait, and with it the main thread's runtime.
void await_signal(asio::signal_set& signals, const quillon::server::Server& server) {
  signals.async_wait([&signals, &server](const std::error_code& error, int number) {
    if (error) return;
    if (number == SIGUSR1) {
      LOG_INFO(TARGET, "{}", server.summary());
      await_signal(signals, server);
    }
  });
}

// The end of a start that failed: the line "error: <reason>", and status 1.
int start_failed(const std::string& reason) {
  const auto line = fmt::format("error: {}", reason);
  // At error priority under the journal, like the [ERROR] lines; and the reason for the failed
  // start in `systemctl status`.
  fmt::print(stderr, "{}",
             quillon::journal::for_stderr(quillon::journal::Priority::Error, line + "\n"));
  quillon::service::notify_status(line);
  return 1;
}

// The metrics endpoint at `address`, bound, serving the server's figures at each scrape.
std::expected<std::unique_ptr<quillon::server::MetricsServer>, std::string> serve_metrics(
    const asio::ip::udp::endpoint& address, const quillon::server::Server& server) {
  return quillon::server::MetricsServer::create(address, [&server] {
    const auto figures = server.listener_figures();
    return quillon::server::format_metrics(
        quillon::server::server_metric_families(figures, quillon::VERSION));
  });
}

}  // namespace

int main(int argc, char** argv) {
  // A write to a closed connection fails with EPIPE instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);

  auto config = quillon::server::cli::parse_command_line(argc, argv, std::cout, std::cerr);
  if (!config) return config.error();

  quillon::install_log_callback(quillon::log_to_stderr);
  // QUILLON_GSO=0 and QUILLON_GRO=0 each say so in one line as they are read.
  config->offload = quillon::net::allowed_offload();

  // Taken before anything can arrive: a signal during the start is served once it has ended.
  asio::io_context main_runtime(1);
  asio::signal_set signals(main_runtime, SIGINT, SIGTERM, SIGUSR1);

  const auto metrics_address = config->metrics;
  auto server = quillon::server::Server::create(std::move(*config));
  if (!server) return start_failed(server.error());
  std::unique_ptr<quillon::server::MetricsServer> metrics;
  if (metrics_address) {
    auto created = serve_metrics(*metrics_address, **server);
    if (!created) return start_failed(created.error());
    metrics = std::move(*created);
  }

  // Flushed at once, so that a parent reading a pipe learns the ports before traffic flows. A
  // closed standard output is no reason to stop serving.
  std::string status;
  for (const auto& line : (*server)->listening_lines()) {
    std::fprintf(stdout, "%s\n", line.c_str());
    status += (status.empty() ? "" : "; ") + line;
  }
  if (metrics) {
    metrics->start();
    const auto line =
        fmt::format("metrics on {}", quillon::net::format_endpoint(metrics->local_endpoint()));
    std::fprintf(stdout, "%s\n", line.c_str());
    status += "; " + line;
  }
  std::fflush(stdout);
  // Under a service manager, the start succeeds only now that every socket is bound.
  if (const auto error = quillon::service::notify_ready(status)) {
    LOG_WARN(TARGET, "Failed to notify the service manager: {}", quillon::os::error_text(error));
  }

  await_signal(signals, **server);
  (*server)->start(
      [&main_runtime] { asio::post(main_runtime, [&main_runtime] { main_runtime.stop(); }); });
  main_runtime.run();

  quillon::service::notify_stopping();
  // The endpoint reads the workers' counters: it ends first.
  if (metrics) metrics->stop();
  (*server)->stop();
  (*server)->join();
  LOG_INFO(TARGET, "{}", (*server)->summary());
  const bool failed = (*server)->failed();
  server->reset();
  return failed ? 1 : 0;
}
