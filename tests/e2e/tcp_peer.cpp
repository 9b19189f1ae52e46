// SPDX-License-Identifier: MIT
// The server side of udp-over-tcp for the end-to-end runs, in front of a WireGuard server: takes
// one connection at a time and carries its frames (16-bit big-endian length, then the datagram)
// to WireGuard as datagrams from a UDP socket of its own, and WireGuard's answers back as frames.
//
//   e2e_tcp_peer LISTEN_ADDR:PORT SERVER_ADDR:PORT
//
// Prints "listening on ADDR:PORT" once bound, and its counters to standard error when SIGTERM or
// SIGINT ends it. Reads take what the stream holds (up to 256 KiB), and the datagrams go on with
// sendmmsg; WireGuard's answers are taken with recvmmsg and written as one run of frames
// (peer_batch.hpp), so that this far end is not slower than the server program it is compared
// with. Written apart from the program's framing, which it checks.
#include <fmt/format.h>

#include <asio.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "peer_batch.hpp"
#include "peer_codec.hpp"
#include "peer_tool.hpp"
#include "platform/asio_compat.hpp"

namespace {

using asio::awaitable;
using asio::ip::tcp;
using asio::ip::udp;
using quillon::net::use_nothrow;
namespace e2e = quillon::e2e;
using e2e::PeerBatch;

constexpr std::size_t STREAM_BUFFER = 256 * 1024;

struct Counters {
  unsigned long connections = 0;
  unsigned long to_server = 0;
  unsigned long to_client = 0;
};

// Either direction that ends closes both sockets, which ends the other one too.
void close_both(tcp::socket& stream, udp::socket& wireguard) {
  std::error_code ignored;
  stream.close(ignored);
  wireguard.close(ignored);
}

// Frames from the stream to WireGuard until the connection ends.
awaitable<void> from_client(tcp::socket& stream, udp::socket& wireguard, Counters& counters) {
  std::vector<std::uint8_t> buffer(STREAM_BUFFER);
  PeerBatch batch;
  std::size_t held = 0;  // bytes of frames not sent yet at the start of `buffer`
  for (bool open = true; open;) {
    auto [ec, n] = co_await stream.async_read_some(
        asio::buffer(buffer.data() + held, buffer.size() - held), use_nothrow);
    if (ec) break;
    held += n;
    std::size_t at = 0;
    std::size_t out = 0;
    while (const auto frame = e2e::first_frame(std::span(buffer).subspan(at, held - at))) {
      batch.put(out++, frame->datagram);
      at += frame->size;
      if (out == PeerBatch::BATCH) {
        open = co_await e2e::send_all(wireguard, batch, out);
        counters.to_server += out;
        out = 0;
        if (!open) break;
      }
    }
    if (open && out > 0) {
      open = co_await e2e::send_all(wireguard, batch, out);
      counters.to_server += out;
    }
    // The start of an unfinished frame moves to the front; a frame is at most 2 + 65,535 bytes.
    std::memmove(buffer.data(), buffer.data() + at, held - at);
    held -= at;
  }
  close_both(stream, wireguard);
}

awaitable<void> from_server(tcp::socket& stream, udp::socket& wireguard, Counters& counters) {
  PeerBatch batch;
  std::vector<std::uint8_t> frames;
  for (;;) {
    auto [ec] = co_await wireguard.async_wait(udp::socket::wait_read, use_nothrow);
    if (ec) break;
    const int received = batch.receive(wireguard.native_handle());
    if (received < 0 && errno == ECONNREFUSED) continue;
    if (received < 0) break;
    frames.clear();
    for (std::size_t i = 0; i < static_cast<std::size_t>(received); ++i) {
      const auto header = e2e::frame_header(static_cast<std::uint16_t>(batch.length(i)));
      frames.insert(frames.end(), header.begin(), header.end());
      const auto datagram = batch.slot(i).first(batch.length(i));
      frames.insert(frames.end(), datagram.begin(), datagram.end());
    }
    if (frames.empty()) continue;
    auto [write_error, written] =
        co_await asio::async_write(stream, asio::buffer(frames), use_nothrow);
    if (write_error) break;
    counters.to_client += static_cast<std::size_t>(received);
  }
  close_both(stream, wireguard);
}

awaitable<void> serve(tcp::acceptor& acceptor, udp::endpoint server, Counters& counters) {
  for (;;) {
    auto [ec, stream] = co_await acceptor.async_accept(use_nothrow);
    if (ec) co_return;
    ++counters.connections;
    stream.set_option(tcp::no_delay(true), ec);
    udp::socket wireguard(acceptor.get_executor(), udp::v4());
    wireguard.connect(server, ec);
    if (ec) co_return;
    using namespace quillon::net::awaitable_operators;
    co_await (from_client(stream, wireguard, counters) && from_server(stream, wireguard, counters));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const auto listen = argc == 3 ? e2e::parse_endpoint(argv[1]) : std::nullopt;
  const auto server = argc == 3 ? e2e::parse_endpoint(argv[2]) : std::nullopt;
  if (!listen || !server) {
    fmt::print(stderr, "usage: e2e_tcp_peer LISTEN_ADDR:PORT SERVER_ADDR:PORT\n");
    return 2;
  }
  try {
    asio::io_context io;
    e2e::StopOnSignal stop(io);
    tcp::acceptor acceptor(io, tcp::endpoint(listen->address(), listen->port()));
    Counters counters;
    asio::co_spawn(io, serve(acceptor, *server, counters), asio::detached);
    const auto bound = acceptor.local_endpoint();
    fmt::print("listening on {}:{}\n", bound.address().to_string(), bound.port());
    std::fflush(stdout);
    io.run();
    fmt::print(stderr, "tcp peer: connections={} to_server={} to_client={}\n", counters.connections,
               counters.to_server, counters.to_client);
  } catch (const std::exception& e) {
    fmt::print(stderr, "e2e_tcp_peer: {}\n", e.what());
    return 1;
  }
  return 0;
}
