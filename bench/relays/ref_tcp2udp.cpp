// SPDX-License-Identifier: MIT
// Reference framing server, the far end of both the reference framing client and the proxy's
// udp-over-tcp runs: it accepts TCP connections on 127.0.0.1, one at a time, and for each opens a
// UDP socket connected to the server address; every frame (16-bit big-endian length, then the
// bytes) read from the stream goes to the server as a datagram and every datagram from the server
// comes back as a frame. Batched like the framing client; default socket buffer sizes. With
// --offload its UDP side takes and sends runs of datagrams (UDP_GRO, UDP_SEGMENT).
#include <poll.h>

#include <CLI/CLI.hpp>
#include <cstdint>
#include <cstdio>

#include "common/frame_pump.hpp"
#include "common/net.hpp"
#include "common/relay_args.hpp"

int main(int argc, char** argv) {
  using namespace quillon::bench;
  CLI::App app{"Reference framing server: TCP frames to and from UDP datagrams"};
  RelayArgs args;
  add_relay_options(app, args);
  bool offload = false;
  app.add_flag("--offload", offload,
               "receive coalesced runs and send segmented ones on the UDP side, so that this far "
               "end keeps up with a relay that does");
  CLI11_PARSE(app, argc, argv);
  if (!finish_relay_args(args)) return 2;
  const std::int64_t deadline = now_ns() + static_cast<std::int64_t>(args.seconds * 1e9);

  auto listener = open_socket(AF_INET, SOCK_STREAM, true);
  if (!listener) die("socket: " + error_text(listener.error()));
  const int one = 1;
  ::setsockopt(listener->get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (auto bound = bind_to(listener->get(), *make_address("127.0.0.1", args.listen_port)); !bound) {
    die("bind: " + error_text(bound.error()));
  }
  if (::listen(listener->get(), 16) != 0) die("listen: " + error_text(last_error()));
  FramePump pump(offload);
  print_listening(*local_address(listener->get()));

  while (now_ns() < deadline) {
    if (!wait_ready(listener->get(), POLLIN, 200)) continue;
    Fd tcp(::accept4(listener->get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!tcp) continue;
    set_no_delay(tcp.get());
    auto udp = open_socket(args.server.family(), SOCK_DGRAM, true);
    if (!udp) die("socket: " + error_text(udp.error()));
    if (auto connected = connect_to(udp->get(), args.server); !connected) {
      die("connect UDP: " + error_text(connected.error()));
    }
    const PumpResult result = pump.run(udp->get(), tcp.get(), deadline);
    if (result.end == PumpEnd::Failed)
      std::fprintf(stderr, "connection ended: %s\n", result.error.c_str());
  }
  return 0;
}
