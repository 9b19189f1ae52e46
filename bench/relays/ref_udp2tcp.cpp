// SPDX-License-Identifier: MIT
// Reference UDP-to-TCP framing client, the yardstick of the udp-over-tcp proxy: a local UDP
// socket on 127.0.0.1; the first datagram's sender becomes the one client; one TCP connection to
// the server carries every datagram as a frame (16-bit big-endian length, then the bytes), both
// ways, until the server closes it. Batched: recvmmsg into one gathered write of frames, and the
// complete frames of one read sent with one sendmmsg. Default socket buffer sizes.
#include <poll.h>

#include <CLI/CLI.hpp>
#include <cstdint>

#include "common/frame_pump.hpp"
#include "common/net.hpp"
#include "common/relay_args.hpp"

int main(int argc, char** argv) {
  using namespace quillon::bench;
  CLI::App app{"Reference UDP-to-TCP framing client"};
  RelayArgs args;
  add_relay_options(app, args);
  CLI11_PARSE(app, argc, argv);
  if (!finish_relay_args(args)) return 2;
  const std::int64_t deadline = now_ns() + static_cast<std::int64_t>(args.seconds * 1e9);

  auto udp = open_socket(AF_INET, SOCK_DGRAM, true);
  if (!udp) die("socket: " + error_text(udp.error()));
  if (auto bound = bind_to(udp->get(), *make_address("127.0.0.1", args.listen_port)); !bound) {
    die("bind: " + error_text(bound.error()));
  }
  FramePump pump;
  print_listening(*local_address(udp->get()));

  // The first datagram names the client; it stays queued and travels as the first frame.
  SocketAddress client;
  for (;;) {
    if (now_ns() >= deadline) return 0;
    if (!wait_ready(udp->get(), POLLIN, 200)) continue;
    client.length = sizeof client.storage;
    std::uint8_t byte = 0;
    if (::recvfrom(udp->get(), &byte, 1, MSG_PEEK, client.get(), &client.length) >= 0) break;
  }

  auto tcp = open_socket(args.server.family(), SOCK_STREAM, false);
  if (!tcp) die("socket: " + error_text(tcp.error()));
  if (auto connected = connect_to(tcp->get(), args.server); !connected) {
    die("connect to " + format_address(args.server) + ": " + error_text(connected.error()));
  }
  set_no_delay(tcp->get());
  if (auto nb = set_nonblocking(tcp->get()); !nb) die("fcntl: " + error_text(nb.error()));
  if (auto connected = connect_to(udp->get(), client); !connected) {
    die("connect UDP: " + error_text(connected.error()));
  }

  const PumpResult result = pump.run(udp->get(), tcp->get(), deadline);
  if (result.end == PumpEnd::Failed) die(result.error);
  return 0;
}
