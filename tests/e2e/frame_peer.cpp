// The server side of UDP-over-TCP for the end-to-end runs: accepts TCP connections and, for
// each, relays every frame (16-bit big-endian length, then the datagram) as one datagram to a
// UDP service (the WireGuard server) and every answer of that service back as one frame.
//
//   e2e_frame_peer [--dump] LISTEN_ADDR:PORT SERVICE_ADDR:PORT
//
// Prints "listening on ADDR:PORT" once it accepts connections; with --dump, also the client's
// first handshake initiation and first transport data message as frames on the stream and as
// plain WireGuard (wire_dump.hpp). Prints its counters to standard error when SIGTERM or SIGINT
// ends it.
#include <fmt/format.h>

#include <asio.hpp>
#include <cstdio>
#include <cstring>
#include <vector>

#include "peer_codec.hpp"
#include "peer_tool.hpp"
#include "platform/asio_compat.hpp"
#include "wire_dump.hpp"

namespace {

using asio::awaitable;
using asio::ip::tcp;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;
using quillon::net::use_nothrow;
namespace e2e = quillon::e2e;

struct Counters {
  unsigned long connections = 0;
  unsigned long frames_from_tcp = 0;
  unsigned long reads_with_several_frames = 0;
  unsigned long frames_to_tcp = 0;
};

// What the connections of one run share.
struct Shared {
  udp::endpoint service_address;
  Counters counters;
  e2e::FirstOfKindDump dump;
};

// Room for one whole frame of the largest size behind a partial one.
constexpr std::size_t STREAM_BUFFER_SIZE = 2 * (e2e::FRAME_HEADER_SIZE + 65535);

awaitable<void> tcp_to_udp(tcp::socket& stream, udp::socket& service, Shared& shared) {
  std::vector<std::uint8_t> buffer(STREAM_BUFFER_SIZE);
  std::size_t held = 0;
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(
        asio::buffer(buffer.data() + held, buffer.size() - held), use_nothrow);
    if (ec || n == 0) co_return;
    held += n;
    std::size_t done = 0;
    unsigned frames = 0;
    while (auto frame = e2e::first_frame({buffer.data() + done, held - done})) {
      shared.dump.offer(frame->datagram, {buffer.data() + done, frame->size},
                        e2e::FRAME_HEADER_SIZE);
      // A refused datagram (the service not up yet) is lost like any UDP datagram.
      co_await service.async_send(asio::buffer(frame->datagram.data(), frame->datagram.size()),
                                  use_nothrow);
      done += frame->size;
      ++frames;
    }
    shared.counters.frames_from_tcp += frames;
    if (frames > 1) ++shared.counters.reads_with_several_frames;
    std::memmove(buffer.data(), buffer.data() + done, held - done);
    held -= done;
  }
}

awaitable<void> udp_to_tcp(udp::socket& service, tcp::socket& stream, Shared& shared) {
  std::vector<std::uint8_t> buffer(e2e::FRAME_HEADER_SIZE + 65535);
  for (;;) {
    auto [ec, n] = co_await service.async_receive(
        asio::buffer(buffer.data() + e2e::FRAME_HEADER_SIZE, 65535), use_nothrow);
    if (ec == asio::error::connection_refused) continue;  // an earlier send found no service
    if (ec) co_return;
    const auto header = e2e::frame_header(static_cast<std::uint16_t>(n));
    std::memcpy(buffer.data(), header.data(), header.size());
    auto [write_ec, written] = co_await asio::async_write(
        stream, asio::buffer(buffer.data(), e2e::FRAME_HEADER_SIZE + n), use_nothrow);
    if (write_ec) co_return;
    ++shared.counters.frames_to_tcp;
  }
}

awaitable<void> serve(tcp::socket stream, Shared& shared) {
  udp::socket service(stream.get_executor());
  std::error_code ec;
  service.open(udp::v4(), ec);
  if (!ec) service.connect(shared.service_address, ec);
  if (ec) {
    fmt::print(stderr, "frame peer: cannot reach {}: {}\n", shared.service_address.port(),
               ec.message());
    co_return;
  }
  stream.set_option(tcp::no_delay(true), ec);
  // Whichever direction ends first (end of stream, an error) ends the other.
  co_await (tcp_to_udp(stream, service, shared) || udp_to_tcp(service, stream, shared));
}

awaitable<void> accept_loop(tcp::acceptor& acceptor, Shared& shared) {
  for (;;) {
    auto [ec, stream] = co_await acceptor.async_accept(use_nothrow);
    if (ec) co_return;
    ++shared.counters.connections;
    asio::co_spawn(acceptor.get_executor(), serve(std::move(stream), shared), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool dump = e2e::take_dump_flag(argc, argv);
  if (argc != 3) {
    fmt::print(stderr, "usage: e2e_frame_peer [--dump] LISTEN_ADDR:PORT SERVICE_ADDR:PORT\n");
    return 2;
  }
  const auto listen = e2e::parse_endpoint(argv[1]);
  const auto service = e2e::parse_endpoint(argv[2]);
  if (!listen || !service) {
    fmt::print(stderr, "e2e_frame_peer: bad address\n");
    return 2;
  }
  try {
    asio::io_context io;
    e2e::StopOnSignal stop(io);
    tcp::acceptor acceptor(io, tcp::endpoint(listen->address(), listen->port()));
    Shared shared{*service, {}, e2e::FirstOfKindDump(dump)};
    asio::co_spawn(io, accept_loop(acceptor, shared), asio::detached);
    const auto bound = acceptor.local_endpoint();
    fmt::print("listening on {}:{}\n", bound.address().to_string(), bound.port());
    std::fflush(stdout);
    io.run();
    fmt::print(stderr,
               "frame peer: connections={} frames_from_tcp={} reads_with_several_frames={} "
               "frames_to_tcp={}\n",
               shared.counters.connections, shared.counters.frames_from_tcp,
               shared.counters.reads_with_several_frames, shared.counters.frames_to_tcp);
  } catch (const std::exception& e) {
    fmt::print(stderr, "e2e_frame_peer: {}\n", e.what());
    return 1;
  }
  return 0;
}
