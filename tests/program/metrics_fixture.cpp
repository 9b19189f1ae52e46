// SPDX-License-Identifier: MIT
// Serves fixed figures through the metrics endpoint, for a scrape by a real Prometheus
// (prometheus_test.sh): prints "listening on 127.0.0.1:PORT" once bound, then serves until
// SIGTERM or SIGINT and exits with status 0. The figures are those the script checks: a counter
// beyond what a 32-bit integer holds, a label value and a HELP text that need escaping, and a
// count of the scrapes answered.
#include <signal.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "server/metrics_server.hpp"
#include "server/metrics_text.hpp"

namespace {

using namespace quillon::server;

std::string figures(std::uint64_t scrapes) {
  std::vector<MetricFamily> families = {
      {"quillon_fixture_datagrams_total", MetricType::Counter, "Datagrams relayed, by way.", {}},
      {"quillon_fixture_sessions",
       MetricType::Gauge,
       "Sessions open.\nA second line, with a \\ backslash.",
       {}},
      {"quillon_fixture_scrapes_total", MetricType::Counter, "Scrapes answered.", {}},
  };
  families[0].add({{"listener", "127.0.0.1:51821"}, {"way", "to_server"}}, 9007199254740992u);
  families[0].add({{"listener", "127.0.0.1:51821"}, {"way", "to_client"}}, 0);
  families[1].add({{"path", "C:\\dir \"quoted\"\nline"}}, 3);
  families[2].add({}, scrapes);
  return format_metrics(families);
}

}  // namespace

int main() {
  // The signals are taken by sigwait below: blocked before the endpoint's thread starts, so
  // that it inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  std::uint64_t scrapes = 0;  // the endpoint's thread only
  auto server = MetricsServer::create(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0),
                                      [&scrapes] { return figures(++scrapes); });
  if (!server) {
    std::fprintf(stderr, "error: %s\n", server.error().c_str());
    return 1;
  }
  (*server)->start();
  std::printf("listening on 127.0.0.1:%u\n", (*server)->local_endpoint().port());
  std::fflush(stdout);

  int signal = 0;
  sigwait(&signals, &signal);
  (*server)->stop();
  return 0;
}
