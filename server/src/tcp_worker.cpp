// SPDX-License-Identifier: MIT
// The udp-over-tcp method's worker: one TCP listener per --listen address, and one session per
// accepted connection, with its own UDP socket connected to WireGuard.
//
// Frames as the client program carries them: a 16-bit big-endian length, then the datagram.
// Stream to WireGuard: when the connection becomes readable it reads into the worker's one
// stream buffer, behind the few bytes of a frame that an earlier read left incomplete, and every
// complete frame leaves on the session socket, up to a batch per sendmmsg. A large frame that is
// still incomplete keeps a buffer of its own size and is read into directly until it is whole, so
// no byte is ever copied more than once.
//
// WireGuard to stream: when the session socket becomes readable it borrows the worker's one
// receive batch, whose datagrams land behind two bytes of room for their frame header, and
// writes the frames in one gathered write. What the stream does not take at once is copied into
// the connection's own backlog, and the session socket is not read again until the stream has
// taken it: a full stream slows WireGuard down instead of holding the shared batch.
//
// UDP offload: the session sockets receive WireGuard's runs coalesced, split back into their
// datagrams (one frame each), and send the frames' datagrams to WireGuard as segmented runs.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <cerrno>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "framing/frame.hpp"
#include "framing/gathering_stream.hpp"
#include "platform/asio_compat.hpp"
#include "platform/log.hpp"
#include "platform/os_error.hpp"
#include "worker.hpp"

namespace quillon::server {
namespace {

using asio::ip::tcp;
using asio::ip::udp;
using framing::FRAME_BUFFER_SIZE;
using framing::FRAME_HEADER_SIZE;
using framing::MAX_DATAGRAM_SIZE;
using stats::Drop;
using stats::Way;

constexpr std::string_view TRANSPORT = "TCP";

// An incomplete frame of at most this many bytes is copied in front of the next read; a larger
// one gets a buffer of its own.
constexpr std::size_t COPY_LIMIT = 2048;
// A coalesced receive may hold more datagrams than one gathered write takes: they go in writes
// of at most FRAMES_PER_WRITE frames.
using framing::FRAMES_PER_WRITE;

struct Connection {
  Connection(const ClientKey& key_in, const udp::endpoint& client_in, tcp::socket stream_in,
             udp::socket datagrams_in)
      : key(key_in),
        client(client_in),
        stream(std::move(stream_in)),
        datagrams(std::move(datagrams_in)) {}

  Clock::time_point last_active;
  ClientKey key;
  udp::endpoint client;  // the client's address, as the log shows it
  tcp::socket stream;
  udp::socket datagrams;  // connected to WireGuard
  WireGuardPath to_wireguard;
  SessionFigures figures;
  // The bytes of a frame begun on the stream, header included: `held` of them, in a buffer
  // sized to the whole frame once that is larger than COPY_LIMIT.
  std::vector<std::uint8_t> partial;
  std::size_t held = 0;
  // Frame bytes from WireGuard that the stream has not taken yet.
  std::vector<std::uint8_t> unsent;
  bool closed = false;
};

std::size_t frame_size(std::span<const std::uint8_t> header) {
  return FRAME_HEADER_SIZE + ((std::size_t{header[0]} << 8) | header[1]);
}

enum class StreamRead { More, Ended, Failed, Unframeable };

class TcpWorker final : public Worker {
 public:
  TcpWorker(std::size_t index, Shared& shared)
      : Worker(index, shared),
        connections_(shared.budget, shared.config.idle_timeout, shared.hash_seed),
        stream_buffer_(FRAME_BUFFER_SIZE) {}

  std::expected<udp::endpoint, std::error_code> listen(const udp::endpoint& address) override {
    const tcp::endpoint at(address.address(), address.port());
    tcp::acceptor acceptor(io_);
    std::error_code error;
    acceptor.open(at.protocol(), error);
    if (!error && at.address().is_v6()) acceptor.set_option(asio::ip::v6_only(false), error);
    if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    if (!error) error = set_reuse_port(acceptor.native_handle());
    if (!error) acceptor.bind(at, error);
    if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
    tcp::endpoint bound;
    if (!error) bound = acceptor.local_endpoint(error);
    if (error) return std::unexpected(error);
    acceptors_.push_back(std::make_unique<tcp::acceptor>(std::move(acceptor)));
    return udp::endpoint(bound.address(), bound.port());
  }

 private:
  void start_tasks() override {
    for (auto& acceptor : acceptors_) {
      asio::co_spawn(io_, accept_clients(*acceptor), asio::detached);
    }
  }

  void shut_down() override {
    std::error_code ignored;
    for (auto& acceptor : acceptors_) acceptor->close(ignored);
    connections_.close_all([this](Connection& c) { close(c, "shutdown"); });
  }

  void expire(Clock::time_point now) override {
    connections_.expire(now, [this](Connection& c) { close(c, "idle"); });
  }

  void release_memory() override { batch_.release_slots(); }

  asio::awaitable<void> accept_clients(tcp::acceptor& acceptor) {
    asio::steady_timer pause(io_);
    while (!stopping_) {
      auto [error, stream] = co_await acceptor.async_accept(net::use_nothrow);
      if (stopping_) break;
      if (error == std::errc::too_many_files_open ||
          error == std::errc::too_many_files_open_in_system ||
          error == std::errc::no_buffer_space || error == std::errc::not_enough_memory) {
        // The connection stays queued and the listener stays readable: let descriptors free up
        // instead of spinning on it.
        warn_session_socket(shared_, error);
        pause.expires_after(std::chrono::milliseconds(100));
        co_await pause.async_wait(net::use_nothrow);
        continue;
      }
      if (error) continue;  // a connection reset while it waited, and the like
      // Accepted as the server stops: closed at once, as the server's other connections are.
      if (shared_.stopping.load(std::memory_order_relaxed)) continue;
      open_connection(std::move(stream));
    }
  }

  void open_connection(tcp::socket stream) {
    std::error_code error;
    const tcp::endpoint remote = stream.remote_endpoint(error);
    if (error) return;
    const udp::endpoint client(remote.address(), remote.port());
    const ClientKey key = key_of(remote);
    const auto now = Clock::now();
    // Two listeners may see the same remote address and port; the newer connection wins.
    connections_.close(key, [this](Connection& c) { close(c, "replaced"); });

    std::shared_ptr<Connection> made;
    const auto opened = connections_.open(key, now, [&]() -> std::shared_ptr<Connection> {
      udp::socket datagrams(io_);
      error = open_session_socket(datagrams, shared_.config.forward, session_offload_);
      if (!error) stream.non_blocking(true, error);
      if (!error) stream.set_option(tcp::no_delay(true), error);
      if (error) return nullptr;
      made = std::make_shared<Connection>(key, client, std::move(stream), std::move(datagrams));
      return made;
    });
    if (!opened) {
      // The connection closes as `stream` goes out of scope.
      if (opened.error() == SessionTable<Connection>::Refusal::Cap) {
        counters_.dropped(Drop::SessionCap);
        refuse_for_cap(shared_);
      } else {
        counters_.dropped(Drop::SessionOpenFailed);
        warn_session_socket(shared_, error);
      }
      return;
    }
    log_session_opened(client, TRANSPORT);
    asio::co_spawn(io_, stream_to_server(made), asio::detached);
    asio::co_spawn(io_, server_to_stream(std::move(made)), asio::detached);
  }

  void close(Connection& c, std::string_view reason) {
    if (c.closed) return;
    c.closed = true;
    std::error_code ignored;
    c.stream.close(ignored);
    c.datagrams.close(ignored);
    c.partial = {};
    c.unsent = {};
    log_session_closed(c.client, TRANSPORT, reason, c.figures);
  }

  // Ends a connection from within one of its tasks: out of the table, then closed.
  void end(Connection& c, std::string_view reason) {
    if (c.closed) return;
    if (!connections_.close(c.key, [this, reason](Connection& found) { close(found, reason); })) {
      close(c, reason);
    }
  }

  // --- Stream to WireGuard ------------------------------------------------------------------

  asio::awaitable<void> stream_to_server(std::shared_ptr<Connection> connection) {
    Connection& c = *connection;
    bool drained = true;
    while (!c.closed) {
      if (drained) {
        const auto [error] = co_await c.stream.async_wait(tcp::socket::wait_read, net::use_nothrow);
        if (c.closed) break;
        if (error) {
          end(c, "connection failed");
          break;
        }
      } else {
        // The last read filled its room, so more may be waiting: the worker's other tasks have
        // their turn, then this one reads again without waiting.
        co_await asio::post(io_, net::use_nothrow);
        if (c.closed) break;
      }
      const auto outcome = read_frames(c, drained);
      if (outcome == StreamRead::More) continue;
      if (outcome == StreamRead::Unframeable) {
        // A length of 65,534 or 65,535 cannot be carried: that frame could never complete.
        counters_.dropped(Drop::InvalidInput);
      }
      end(c, outcome == StreamRead::Ended         ? "connection ended"
             : outcome == StreamRead::Unframeable ? "frame too long"
                                                  : "connection failed");
    }
  }

  StreamRead read_frames(Connection& c, bool& drained) {
    stats::TrafficSnapshot tally;
    const auto outcome =
        c.held > COPY_LIMIT ? read_large_frame(c, tally, drained) : read_stream(c, tally, drained);
    if (!tally.empty()) {
      c.last_active = Clock::now();
      counters_.add(tally);
    }
    return outcome;
  }

  // One non-blocking read of the stream into `room`: its byte count, 0 at the end of the stream.
  // `drained` tells whether the stream had no more to give.
  std::expected<std::size_t, std::error_code> read_some(Connection& c, std::span<std::uint8_t> room,
                                                        bool& drained) {
    std::error_code error;
    const std::size_t count = c.stream.read_some(asio::buffer(room.data(), room.size()), error);
    drained = error || count < room.size();
    if (error == asio::error::eof) return 0;
    if (error) return std::unexpected(error);
    return count;
  }

  StreamRead read_stream(Connection& c, stats::TrafficSnapshot& tally, bool& drained) {
    if (c.held > 0) std::memcpy(stream_buffer_.data(), c.partial.data(), c.held);
    framing::FrameReassembler frames(stream_buffer_);
    frames.commit(c.held);
    const auto count = read_some(c, frames.free_space(), drained);
    if (!count) {
      return count.error() == asio::error::would_block ? StreamRead::More : StreamRead::Failed;
    }
    if (*count == 0) return StreamRead::Ended;
    frames.commit(*count);

    to_server_.clear();
    std::size_t processed = 0;
    while (const auto datagram = frames.next_frame()) {
      processed += FRAME_HEADER_SIZE + datagram->size();
      to_server_.add(*datagram);
      if (to_server_.full()) send_to_server(c, tally);
    }
    send_to_server(c, tally);

    // The incomplete frame at the end, if any, is kept for the next read (copied out once,
    // straight from where it was read); a connection between frames keeps no buffer.
    const std::size_t rest = frames.held() - processed;
    const auto tail = std::span(stream_buffer_).subspan(processed, rest);
    if (rest >= FRAME_HEADER_SIZE && frame_size(tail) > FRAME_BUFFER_SIZE) {
      return StreamRead::Unframeable;
    }
    if (rest == 0) {
      c.partial = {};
    } else if (rest > COPY_LIMIT) {
      c.partial.resize(frame_size(tail));
    } else if (c.partial.size() < COPY_LIMIT) {
      c.partial.resize(COPY_LIMIT);
    }
    if (rest > 0) std::memcpy(c.partial.data(), tail.data(), rest);
    c.held = rest;
    return StreamRead::More;
  }

  StreamRead read_large_frame(Connection& c, stats::TrafficSnapshot& tally, bool& drained) {
    const auto count = read_some(c, std::span(c.partial).subspan(c.held), drained);
    if (!count) {
      return count.error() == asio::error::would_block ? StreamRead::More : StreamRead::Failed;
    }
    if (*count == 0) return StreamRead::Ended;
    c.held += *count;
    if (c.held < c.partial.size()) return StreamRead::More;
    to_server_.clear();
    to_server_.add(std::span(c.partial).subspan(FRAME_HEADER_SIZE));
    send_to_server(c, tally);
    c.partial = {};
    c.held = 0;
    return StreamRead::More;
  }

  void send_to_server(Connection& c, stats::TrafficSnapshot& tally) {
    if (to_server_.size() == 0) return;
    send_to_wireguard(c.datagrams, to_server_, c.to_wireguard, tally, c.figures);
    to_server_.clear();
  }

  // --- WireGuard to stream ------------------------------------------------------------------

  asio::awaitable<void> server_to_stream(std::shared_ptr<Connection> connection) {
    Connection& c = *connection;
    net::Pace pace = net::Pace::Wait;
    net::CoalescingState coalescing(session_offload_.coalescing);
    while (!c.closed) {
      if (!c.unsent.empty()) {
        const auto [error] =
            co_await c.stream.async_wait(tcp::socket::wait_write, net::use_nothrow);
        if (c.closed) break;
        if (error || !write_unsent(c)) {
          end(c, "connection failed");
          break;
        }
        pace = net::Pace::Go;
        continue;
      }
      const auto count = co_await receive_from_wireguard(c.datagrams, batch_, coalescing, pace,
                                                         c.to_wireguard, c.closed);
      if (!count) break;
      if (!frames_to_stream(c, *count)) {
        end(c, "connection failed");
        break;
      }
      pace = net::next_pace(batch_.full(), false);
    }
  }

  bool frames_to_stream(Connection& c, std::size_t count) {
    std::size_t bytes = 0;
    bool stream_full = false;
    for (std::size_t first = 0; first < count; first += FRAMES_PER_WRITE) {
      const std::size_t n = std::min(FRAMES_PER_WRITE, count - first);
      for (std::size_t i = 0; i < n; ++i) {
        const auto datagram = batch_.datagram(first + i);
        const auto length = datagram.size();
        // The receive slots hold FRAME_BUFFER_SIZE: every length fits 16 bits. Each frame is its
        // header, from a small array of headers, and its datagram where it was received.
        headers_[i] = framing::encode_frame_header(static_cast<std::uint16_t>(length));
        frames_[2 * i] = asio::buffer(headers_[i]);
        frames_[2 * i + 1] = asio::buffer(datagram.data(), length);
        bytes += length;
      }
      // Once the stream took less than it was given, the rest of the batch goes to the backlog
      // without trying again.
      const auto frames = std::span(frames_).first(2 * n);
      std::size_t written = 0;
      if (!stream_full) {
        std::error_code error;
        written = framing::GatheringStream(c.stream).write_some(frames, error);
        if (error == asio::error::would_block) {
          written = 0;
        } else if (error) {
          return false;
        }
      }
      // The frames or the part of a frame that the stream did not take, kept in order.
      const auto unwritten = framing::advance_buffers(frames, written);
      if (!unwritten.empty()) stream_full = true;
      for (const auto& rest : unwritten) {
        const auto* bytes_at = static_cast<const std::uint8_t*>(rest.data());
        c.unsent.insert(c.unsent.end(), bytes_at, bytes_at + rest.size());
      }
    }
    c.figures.to_client_datagrams += count;
    c.figures.to_client_bytes += bytes;
    c.last_active = Clock::now();
    counters_.delivered(Way::ToClient, count, bytes);
    return true;
  }

  bool write_unsent(Connection& c) {
    std::error_code error;
    const std::size_t written =
        c.stream.write_some(asio::buffer(c.unsent.data(), c.unsent.size()), error);
    if (error == asio::error::would_block) return true;
    if (error) return false;
    c.unsent.erase(c.unsent.begin(), c.unsent.begin() + static_cast<std::ptrdiff_t>(written));
    if (c.unsent.empty()) c.unsent = {};
    return true;
  }

  SessionTable<Connection> connections_;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors_;
  // The worker's one buffer for reading streams, and its one receive batch for WireGuard's
  // datagrams, which leave as frames of two buffers each: a header from `headers_`, the datagram.
  std::vector<std::uint8_t> stream_buffer_;
  net::ReceiveBatch batch_ = take_batch(FRAME_BUFFER_SIZE);
  // One batch for every session socket of the worker: they all go to WireGuard at --forward,
  // one path, so a refusal of segmentation that the batch learns on one of them (and keeps for
  // good, with its one line) holds for them all.
  net::SendBatch to_server_{session_offload_.segmentation};
  std::array<framing::FrameHeader, FRAMES_PER_WRITE> headers_;
  std::array<asio::const_buffer, 2 * FRAMES_PER_WRITE> frames_;
};

}  // namespace

std::unique_ptr<Worker> make_tcp_worker(std::size_t index, Shared& shared) {
  return std::make_unique<TcpWorker>(index, shared);
}

}  // namespace quillon::server
