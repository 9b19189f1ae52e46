// SPDX-License-Identifier: MIT
// The server side of LWO for the end-to-end runs, in front of a WireGuard server: turns the
// client's disguised datagrams back into plain WireGuard for the server and disguises the
// server's answers as a VPN server does (v1 with the client's public key, v2 with the server's
// own public key and padded handshake answers).
//
//   e2e_lwo_peer [--dump] v1 LISTEN_ADDR:PORT SERVER_ADDR:PORT SERVER_PUBLIC_KEY CLIENT_PUBLIC_KEY
//   e2e_lwo_peer [--dump] v2 LISTEN_ADDR:PORT SERVER_ADDR:PORT SERVER_PUBLIC_KEY
//
// Answers go to the address the client last sent from. Prints "listening on ADDR:PORT" once
// bound; with --dump, also the client's first handshake initiation and first transport data
// message as they came and as plain WireGuard (wire_dump.hpp). Prints its counters to standard
// error when SIGTERM or SIGINT ends it.
//
// Each direction drains its socket with recvmmsg and sends on with sendmmsg, up to BATCH
// datagrams a call (peer_batch.hpp), so that this far end is not slower than the programs it is
// measured against: it is the reference of the end-to-end comparison.
#include <fmt/format.h>

#include <array>
#include <asio.hpp>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string_view>

#include "peer_batch.hpp"
#include "peer_codec.hpp"
#include "peer_tool.hpp"
#include "platform/asio_compat.hpp"
#include "platform/random.hpp"
#include "wire_dump.hpp"

namespace {

using asio::awaitable;
using asio::ip::udp;
using quillon::net::use_nothrow;
namespace e2e = quillon::e2e;

using e2e::PeerBatch;

struct Counters {
  unsigned long from_client = 0;
  unsigned long dropped = 0;  // v2: tagged datagrams that failed their checks
  unsigned long initiations = 0;
  unsigned long to_client = 0;
  unsigned long responses = 0;
  unsigned long cookie_replies = 0;
};

struct Peer {
  int version;
  e2e::Key server_key;
  e2e::Key client_key;
  udp::socket client_side;
  udp::socket server_side;  // connected to the WireGuard server
  std::optional<udp::endpoint> client;
  Counters counters;
  e2e::FirstOfKindDump dump;
};

awaitable<void> from_client(Peer& peer) {
  PeerBatch batch;
  for (;;) {
    auto [ec] = co_await peer.client_side.async_wait(udp::socket::wait_read, use_nothrow);
    if (ec) co_return;
    for (;;) {
      const int received = batch.receive(peer.client_side.native_handle());
      if (received < 0) co_return;
      if (received == 0) break;
      // Answers go to where the client last sent from: the batch's last sender.
      peer.client = batch.source(static_cast<std::size_t>(received) - 1);
      std::size_t out = 0;
      for (std::size_t i = 0; i < static_cast<std::size_t>(received); ++i) {
        const std::size_t n = batch.length(i);
        auto buffer = batch.slot(i);
        ++peer.counters.from_client;
        // The disguised bytes are gone once restored in place: keep them while a dump waits.
        const bool dumping = peer.dump.pending();
        if (dumping)
          peer.dump.scratch().assign(buffer.begin(), buffer.begin() + static_cast<long>(n));
        std::size_t length = n;
        if (peer.version == 1) {
          e2e::lwo_v1::deobfuscate(buffer.first(n), peer.server_key);
        } else {
          const auto plain = e2e::lwo_v2::deobfuscate(buffer.first(n), peer.server_key);
          if (!plain) {
            ++peer.counters.dropped;
            continue;
          }
          length = *plain;
        }
        if (length > 0 && buffer[0] == 1) ++peer.counters.initiations;
        if (dumping) peer.dump.offer(buffer.first(length), peer.dump.scratch(), 0);
        batch.put(out++, buffer.first(length));
      }
      if (!co_await e2e::send_all(peer.server_side, batch, out)) co_return;
      if (static_cast<std::size_t>(received) < PeerBatch::BATCH) break;
    }
  }
}

awaitable<void> from_server(Peer& peer) {
  PeerBatch batch;
  std::array<std::uint8_t, PeerBatch::BATCH> markers{};
  std::array<std::uint8_t, e2e::lwo_v2::RANDOM_SIZE> padding{};
  for (;;) {
    auto [ec] = co_await peer.server_side.async_wait(udp::socket::wait_read, use_nothrow);
    if (ec) co_return;
    for (;;) {
      const int received = batch.receive(peer.server_side.native_handle());
      // A refused earlier send toward the server shows up here; it is no reason to stop.
      if (received < 0 && errno == ECONNREFUSED) continue;
      if (received < 0) co_return;
      if (received == 0) break;
      if (!peer.client) break;
      const auto count = static_cast<std::size_t>(received);
      // v1: one random marker per datagram, drawn for the whole batch at once.
      if (peer.version == 1 && !quillon::os::fill_random(std::span(markers).first(count))) {
        co_return;
      }
      std::size_t out = 0;
      for (std::size_t i = 0; i < count; ++i) {
        const std::size_t n = batch.length(i);
        auto buffer = batch.slot(i);
        if (n > 0 && buffer[0] == 2) ++peer.counters.responses;
        if (n > 0 && buffer[0] == 3) ++peer.counters.cookie_replies;
        std::size_t length = n;
        if (peer.version == 1) {
          e2e::lwo_v1::obfuscate(buffer.first(n), peer.client_key, markers[i]);
        } else {
          // Only handshake messages take random padding.
          if (n > 0 && (buffer[0] == 1 || buffer[0] == 2) && !quillon::os::fill_random(padding)) {
            co_return;
          }
          length = e2e::lwo_v2::obfuscate(buffer, n, peer.server_key, padding);
        }
        ++peer.counters.to_client;
        batch.put(out++, buffer.first(length), &*peer.client);
      }
      if (!co_await e2e::send_all(peer.client_side, batch, out)) co_return;
      if (count < PeerBatch::BATCH) break;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool dump = e2e::take_dump_flag(argc, argv);
  const std::string_view version = argc > 1 ? argv[1] : "";
  const bool v1 = version == "v1" && argc == 6;
  const bool v2 = version == "v2" && argc == 5;
  if (!v1 && !v2) {
    fmt::print(
        stderr,
        "usage: e2e_lwo_peer [--dump] v1 LISTEN_ADDR:PORT SERVER_ADDR:PORT SERVER_KEY CLIENT_KEY\n"
        "       e2e_lwo_peer [--dump] v2 LISTEN_ADDR:PORT SERVER_ADDR:PORT SERVER_KEY\n");
    return 2;
  }
  const auto listen = e2e::parse_endpoint(argv[2]);
  const auto server = e2e::parse_endpoint(argv[3]);
  const auto server_key = e2e::parse_key(argv[4]);
  const auto client_key = v1 ? e2e::parse_key(argv[5]) : std::optional<e2e::Key>(e2e::Key{});
  if (!listen || !server || !server_key || !client_key) {
    fmt::print(stderr, "e2e_lwo_peer: bad address or key\n");
    return 2;
  }
  try {
    asio::io_context io;
    e2e::StopOnSignal stop(io);
    Peer peer{v1 ? 1 : 2,
              *server_key,
              *client_key,
              udp::socket(io, *listen),
              udp::socket(io, udp::v4()),
              std::nullopt,
              {},
              e2e::FirstOfKindDump(dump)};
    peer.server_side.connect(*server);
    asio::co_spawn(io, from_client(peer), asio::detached);
    asio::co_spawn(io, from_server(peer), asio::detached);
    const auto bound = peer.client_side.local_endpoint();
    fmt::print("listening on {}:{}\n", bound.address().to_string(), bound.port());
    std::fflush(stdout);
    io.run();
    const auto& c = peer.counters;
    fmt::print(stderr,
               "lwo peer: from_client={} dropped={} initiations={} to_client={} responses={} "
               "cookie_replies={}\n",
               c.from_client, c.dropped, c.initiations, c.to_client, c.responses, c.cookie_replies);
  } catch (const std::exception& e) {
    fmt::print(stderr, "e2e_lwo_peer: {}\n", e.what());
    return 1;
  }
  return 0;
}
