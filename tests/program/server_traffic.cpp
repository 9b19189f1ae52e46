// SPDX-License-Identifier: MIT
// Known traffic through the server program with its metrics on, for a scrape by a real
// Prometheus (prometheus_server_test.sh). Starts the server program (QUILLON_SERVER_BINARY) with
// --metrics 127.0.0.1:0 as lwo v2 in front of a stand-in WireGuard on the loopback that answers
// every datagram, and prints the server's "metrics on 127.0.0.1:PORT" line; then opens three
// tunnels (WireGuard's handshake, then transport data each way in lockstep, a different count
// and length for each), sends two junk datagrams from a fourth address, and prints what crossed
// the server once everything has arrived:
//
//   relayed to_wireguard_datagrams=N to_wireguard_bytes=N to_client_datagrams=N
//     to_client_bytes=N sessions=3 invalid_input=2          (one line)
//
// It then waits for SIGTERM or SIGINT, stops the server with SIGTERM and exits 0 when the server
// ended with status 0. A failure: "error: ..." on standard error and status 1.
#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/server.hpp"
#include "support/wireguard_handshake.hpp"

namespace {

using namespace quillon::test;
using namespace quillon::test::server_side;

constexpr std::size_t TUNNELS = 3;
constexpr std::size_t JUNK = 2;

int fail(const std::string& reason) {
  std::fprintf(stderr, "error: %s\n", reason.c_str());
  return 1;
}

}  // namespace

int main() {
  Fd wireguard = udp_socket();
  ServerProgram server({"--listen", "127.0.0.1:0", "--forward",
                        "127.0.0.1:" + std::to_string(local_port(wireguard.get())), "--threads",
                        "2", "--metrics", "127.0.0.1:0", "lwo", "--server-public-key",
                        handshake::RESPONDER_KEY_BASE64, "--lwo-version", "v2"},
                       {}, 2);
  if (server.lines().size() != 2 || server.port() == 0 ||
      !server.lines()[1].starts_with("metrics on 127.0.0.1:")) {
    return fail("the server did not start: " + server.process().all_stderr());
  }
  // Taken by sigwait below; blocked only now, since the server inherited this thread's mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::printf("%s\n", server.lines()[1].c_str());
  std::fflush(stdout);

  Relayed relayed;
  std::vector<Fd> clients;
  for (std::size_t i = 0; i < TUNNELS; ++i) {
    clients.push_back(udp_socket());
    const auto done = tunnel(clients.back().get(), wireguard.get(), server.port(), 10 * (i + 1),
                             100 + 500 * i, relayed);
    if (!done) return fail("tunnel " + std::to_string(i) + ": " + done.error());
  }
  Fd junk = udp_socket();
  const Bytes garbage{1, 2, 3};
  const auto to = loopback(server.port());
  for (std::size_t i = 0; i < JUNK; ++i) {
    ::sendto(junk.get(), garbage.data(), garbage.size(), 0, reinterpret_cast<const sockaddr*>(&to),
             sizeof to);
  }
  std::printf(
      "relayed to_wireguard_datagrams=%llu to_wireguard_bytes=%llu to_client_datagrams=%llu "
      "to_client_bytes=%llu sessions=%zu invalid_input=%zu\n",
      static_cast<unsigned long long>(relayed.to_wireguard_datagrams),
      static_cast<unsigned long long>(relayed.to_wireguard_bytes),
      static_cast<unsigned long long>(relayed.to_client_datagrams),
      static_cast<unsigned long long>(relayed.to_client_bytes), TUNNELS, JUNK);
  std::fflush(stdout);

  int signal = 0;
  sigwait(&signals, &signal);
  const auto status = server.stop(SIGTERM);
  if (status.code != 0) {
    return fail("the server ended with status " + std::to_string(status.code) + ", signal " +
                std::to_string(status.signal) + ": " + server.stderr_text());
  }
  return 0;
}
