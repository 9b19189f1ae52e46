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
#include <fmt/format.h>

#include <asio.hpp>
#include <cstdio>
#include <optional>
#include <string_view>
#include <vector>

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

constexpr std::size_t BUFFER_SIZE = 65535;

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
  std::vector<std::uint8_t> buffer(BUFFER_SIZE);
  udp::endpoint source;
  for (;;) {
    auto [ec, n] =
        co_await peer.client_side.async_receive_from(asio::buffer(buffer), source, use_nothrow);
    if (ec) co_return;
    peer.client = source;
    ++peer.counters.from_client;
    // The disguised bytes are gone once restored in place: keep them while a dump waits.
    const bool dumping = peer.dump.pending();
    if (dumping) peer.dump.scratch().assign(buffer.begin(), buffer.begin() + static_cast<long>(n));
    std::size_t length = n;
    if (peer.version == 1) {
      e2e::lwo_v1::deobfuscate({buffer.data(), n}, peer.server_key);
    } else {
      const auto plain = e2e::lwo_v2::deobfuscate({buffer.data(), n}, peer.server_key);
      if (!plain) {
        ++peer.counters.dropped;
        continue;
      }
      length = *plain;
    }
    if (length > 0 && buffer[0] == 1) ++peer.counters.initiations;
    if (dumping) peer.dump.offer({buffer.data(), length}, peer.dump.scratch(), 0);
    co_await peer.server_side.async_send(asio::buffer(buffer.data(), length), use_nothrow);
  }
}

awaitable<void> from_server(Peer& peer) {
  std::vector<std::uint8_t> buffer(BUFFER_SIZE);
  std::array<std::uint8_t, e2e::lwo_v2::RANDOM_SIZE> random{};
  for (;;) {
    auto [ec, n] = co_await peer.server_side.async_receive(asio::buffer(buffer), use_nothrow);
    if (ec == asio::error::connection_refused) continue;
    if (ec) co_return;
    if (!peer.client) continue;
    if (n > 0 && buffer[0] == 2) ++peer.counters.responses;
    if (n > 0 && buffer[0] == 3) ++peer.counters.cookie_replies;
    std::size_t length = n;
    if (peer.version == 1) {
      if (!quillon::os::fill_random({random.data(), 1})) co_return;
      e2e::lwo_v1::obfuscate({buffer.data(), n}, peer.client_key, random[0]);
    } else {
      // Only handshake messages take random padding.
      if (n > 0 && (buffer[0] == 1 || buffer[0] == 2) && !quillon::os::fill_random(random)) {
        co_return;
      }
      length = e2e::lwo_v2::obfuscate(buffer, n, peer.server_key, random);
    }
    ++peer.counters.to_client;
    co_await peer.client_side.async_send_to(asio::buffer(buffer.data(), length), *peer.client,
                                            use_nothrow);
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
