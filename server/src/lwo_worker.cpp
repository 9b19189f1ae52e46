// SPDX-License-Identifier: MIT
// The lwo method's worker: one UDP socket per --listen address, shared by every client of this
// worker, and one session per client address, each with its own UDP socket connected to
// WireGuard.
//
// Client to WireGuard: a batch from a listening socket is restored and checked datagram by
// datagram, each valid one goes to its client's session (opened for it if need be), and each
// session's share of the batch leaves on its socket in one sendmmsg.
//
// UDP offload: the listening and session sockets receive coalesced runs, which the batch splits
// into their datagrams before any check, so every rule applies to each datagram as it arrived;
// runs of equal-size datagrams to one destination leave as one segmented message each.
//
// WireGuard to client: each session's task waits for its socket to become readable without
// holding any buffer; only then does it borrow the worker's one receive batch, disguise what it
// received and send it from the listening socket to its client. Nothing between the receive and
// the send waits, so one batch serves every socket of the worker: what a listening socket cannot
// take goes to its backlog (backlog.hpp). Under v1 without the client's key, the answers wait for
// the key to be looked up (key_resolver.hpp).
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "backlog.hpp"
#include "obfuscators/lwo/loop.hpp"
#include "obfuscators/lwo/transform.hpp"
#include "platform/address.hpp"
#include "platform/asio_compat.hpp"
#include "platform/log.hpp"
#include "platform/redaction.hpp"
#include "server/admission.hpp"
#include "server/key_resolver.hpp"
#include "worker.hpp"

namespace quillon::server {
namespace {

using asio::ip::udp;
using stats::Drop;
using stats::Way;

constexpr std::string_view TRANSPORT = "UDP";

struct Listener {
  Listener(udp::socket socket_in, const udp::endpoint& address_in,
           net::SendBatch::SendFunction send)
      : socket(std::move(socket_in)),
        address(address_in),
        backlog(socket.get_executor(), send),
        receive_failures(LOG_TARGET,
                         fmt::format("listening socket {}/udp", net::format_endpoint(address))) {}
  udp::socket socket;
  udp::endpoint address;
  // Answers that the socket could not take when they were sent.
  Backlog backlog;
  net::CoalescingState coalescing;
  net::ReceiveFailures receive_failures;
};

struct Session {
  Session(const ClientKey& key_in, const udp::endpoint& client_in, Listener& listener_in,
          udp::socket socket_in, const udp::endpoint& local_in)
      : key(key_in),
        client(client_in),
        listener(&listener_in),
        socket(std::move(socket_in)),
        local(local_in) {}

  Clock::time_point last_active;
  ClientKey key;
  udp::endpoint client;
  Listener* listener;   // where the client's datagrams came in and its answers leave
  udp::socket socket;   // connected to WireGuard
  udp::endpoint local;  // the socket's address: WireGuard's endpoint for this client
  SessionFigures figures;
  // v1 with each client's key looked up: the lookup of this client's, whose disguise serves its
  // answers once the key is known. Otherwise every session of the worker shares one disguise.
  std::shared_ptr<KeyLookup> lookup;
  WireGuardPath to_wireguard;
  bool closed = false;
  // Grouping within one batch of client datagrams.
  std::uint64_t batch_mark = 0;
  std::uint16_t group = 0;
};

class LwoWorker final : public Worker {
 public:
  LwoWorker(std::size_t index, Shared& shared)
      : Worker(index, shared),
        restore_(shared.config.lwo_version, shared.config.server_public_key),
        sessions_(shared.budget, shared.config.idle_timeout, shared.hash_seed) {
    to_client_.set_send_function(shared.config.send_to_clients);
    const auto& config = shared.config;
    if (config.lwo_version == LwoVersion::V2) {
      common_disguise_ = make_disguise(config.server_public_key);
    } else if (config.client_public_key) {
      common_disguise_ = make_disguise(*config.client_public_key);
    } else {
      resolver_.emplace(io_.get_executor(),
                        KeyResolver::Settings{.socket_dir = config.wireguard_socket_dir,
                                              .interface = config.wireguard_interface.value_or(""),
                                              .random = config.random},
                        counters_);
    }
  }

  std::expected<udp::endpoint, std::error_code> listen(const udp::endpoint& address) override {
    udp::socket socket(io_);
    std::error_code error;
    socket.open(address.protocol(), error);
    // An IPv6 wildcard socket takes IPv4 clients too, as IPv4-mapped addresses.
    if (!error && address.address().is_v6()) socket.set_option(asio::ip::v6_only(false), error);
    if (!error) error = set_reuse_port(socket.native_handle());
    if (!error) socket.bind(address, error);
    udp::endpoint bound;
    if (!error) bound = socket.local_endpoint(error);
    if (error) return std::unexpected(error);
    // Clients' uploads arrive here in bursts, coalesced where the system does.
    const auto offload = net::enable_offload(socket.native_handle(), shared_.config.offload);
    net::enlarge_receive_buffer(socket.native_handle());
    listeners_.push_back(
        std::make_unique<Listener>(std::move(socket), bound, shared_.config.send_to_clients));
    listeners_.back()->coalescing.set_coalescing(offload.coalescing);
    return bound;
  }

 private:
  void start_tasks() override {
    for (auto& listener : listeners_) {
      asio::co_spawn(io_, serve_listener(*listener), asio::detached);
    }
  }

  void shut_down() override {
    std::error_code ignored;
    for (auto& listener : listeners_) {
      listener->socket.close(ignored);
      counters_.dropped(Drop::SendFailure, listener->backlog.clear());
      listener->backlog.wake();
    }
    sessions_.close_all([this](Session& session) { close_session(session, "shutdown"); });
    if (resolver_) resolver_->stop();
  }

  void expire(Clock::time_point now) override {
    sessions_.expire(now, [this](Session& session) { close_session(session, "idle"); });
  }

  void release_memory() override { batch_.release_slots(); }

  asio::awaitable<void> serve_listener(Listener& listener) {
    net::Pace pace = net::Pace::Go;
    while (!stopping_) {
      const auto count = co_await receive_(listener.socket, batch_, listener.coalescing, pace);
      if (stopping_) break;
      if (!count) {
        if (!co_await recover(count.error(), listener.receive_failures)) break;
        pace = net::Pace::Go;
        continue;
      }
      listener.receive_failures.succeeded();
      from_clients(listener, *count);
      pace = net::next_pace(batch_.full(), false);
    }
  }

  asio::awaitable<void> serve_session(std::shared_ptr<Session> session) {
    Session& s = *session;
    net::Pace pace = net::Pace::Wait;
    net::CoalescingState coalescing(session_offload_.coalescing);
    while (!s.closed) {
      // While the listening socket cannot take more, WireGuard's datagrams stay queued in this
      // session's socket: nothing is received that could not be sent.
      if (!s.listener->backlog.empty()) {
        co_await s.listener->backlog.cleared();
        pace = net::Pace::Go;
        continue;
      }
      const auto count = co_await receive_from_wireguard(s.socket, batch_, coalescing, pace,
                                                         s.to_wireguard, s.closed);
      if (!count) break;
      from_server(s, *count);
      pace = net::next_pace(batch_.full(), false);
    }
  }

  // --- Client to WireGuard ------------------------------------------------------------------

  void from_clients(Listener& listener, std::size_t count) {
    stats::TrafficSnapshot tally;
    const auto now = Clock::now();
    // A receive may hold more datagrams than one send batch: taken in windows, each grouped
    // and sent before the next, which keeps every session's datagrams in their order.
    for (std::size_t from = 0; from < count; from += WINDOW) {
      from_clients(listener, from, std::min(count, from + WINDOW), now, tally);
    }
    counters_.add(tally);
  }

  // Datagrams [from, until) of the batch, at most WINDOW: grouped by session, each session's
  // share sent on its socket.
  void from_clients(Listener& listener, std::size_t from, std::size_t until, Clock::time_point now,
                    stats::TrafficSnapshot& tally) {
    ++batch_mark_;
    std::size_t groups = 0;
    Session* previous = nullptr;
    for (std::size_t d = from; d < until; ++d) {
      const std::size_t i = d - from;
      const auto restored = admit(restore_, batch_.datagram(d));
      if (!restored) {
        tally.dropped(restored.error());
        continue;
      }
      const udp::endpoint sender = batch_.sender(d);
      const ClientKey key = key_of(sender);
      Session* session =
          previous != nullptr && previous->key == key ? previous : sessions_.find(key);
      if (session == nullptr) session = open_session(listener, sender, key, now, tally);
      if (session == nullptr) continue;
      previous = session;
      session->last_active = now;
      lengths_[i] = static_cast<std::uint32_t>(*restored);
      next_[i] = NONE;
      if (session->batch_mark != batch_mark_) {
        session->batch_mark = batch_mark_;
        session->group = static_cast<Index>(groups);
        group_session_[groups] = session;
        group_first_[groups] = group_last_[groups] = static_cast<Index>(i);
        ++groups;
      } else {
        next_[group_last_[session->group]] = static_cast<Index>(i);
        group_last_[session->group] = static_cast<Index>(i);
      }
    }
    // One sendmmsg per session, its datagrams in their order of arrival.
    for (std::size_t g = 0; g < groups; ++g) {
      Session& session = *group_session_[g];
      to_server_.clear();
      for (Index i = group_first_[g]; i != NONE; i = next_[i]) {
        to_server_.add(batch_.datagram(from + i).first(lengths_[i]));
      }
      send_to_wireguard(session.socket, to_server_, session.to_wireguard, tally, session.figures);
    }
  }

  Session* open_session(Listener& listener, const udp::endpoint& client, const ClientKey& key,
                        Clock::time_point now, stats::TrafficSnapshot& tally) {
    if (shared_.stopping.load(std::memory_order_relaxed)) return nullptr;
    std::shared_ptr<Session> made;
    std::error_code error;
    const auto opened = sessions_.open(key, now, [&]() -> std::shared_ptr<Session> {
      udp::socket socket(io_);
      error = open_session_socket(socket, shared_.config.forward, session_offload_);
      udp::endpoint local;
      if (!error) local = socket.local_endpoint(error);
      if (error) return nullptr;
      made = std::make_shared<Session>(key, client, listener, std::move(socket), local);
      if (resolver_) {
        made->lookup = std::make_shared<KeyLookup>(
            client, local,
            [this, session = made.get()](auto answers) { deliver(*session, answers); });
      }
      return made;
    });
    if (!opened) {
      if (opened.error() == SessionTable<Session>::Refusal::Cap) {
        tally.dropped(Drop::SessionCap);
        refuse_for_cap(shared_);
      } else {
        tally.dropped(Drop::SessionOpenFailed);
        warn_session_socket(shared_, error);
      }
      return nullptr;
    }
    log_session_opened(client, TRANSPORT);
    asio::co_spawn(io_, serve_session(std::move(made)), asio::detached);
    return *opened;
  }

  // --- WireGuard to client ------------------------------------------------------------------

  void from_server(Session& s, std::size_t count) {
    stats::TrafficSnapshot tally;
    s.last_active = Clock::now();
    if (s.lookup && s.lookup->disguise() == nullptr) {
      for (std::size_t i = 0; i < count; ++i) resolver_->hold(s.lookup, batch_.datagram(i), tally);
      counters_.add(tally);
      return;
    }
    to_client_.clear(s.client);
    lwo::Obfuscation& disguise = s.lookup ? *s.lookup->disguise() : *common_disguise_;
    // v2 pads handshakes up to the end of their slot; where a coalesced run leaves no room, in a
    // spare slot, and when the spares are taken what is gathered leaves first.
    lwo::PaddingRoom rooms(batch_, disguise);
    for (std::size_t i = 0; i < count; ++i) {
      auto room = rooms.take(i);
      if (!room) {
        send_to_client(s, tally);
        to_client_.clear(s.client);
        rooms.sent();
        room = rooms.take(i);
      }
      const std::size_t n = batch_.datagram(i).size();
      const auto length = disguise.apply(*room, n);
      if (!length) {
        // Without random bytes the datagram would go out predictable: it is dropped.
        tally.dropped(Drop::RandomSource);
        continue;
      }
      plain_lengths_[to_client_.size()] = static_cast<std::uint32_t>(n);
      to_client_.add(room->first(*length));
      if (to_client_.full()) {
        send_to_client(s, tally);
        to_client_.clear(s.client);
      }
    }
    send_to_client(s, tally);
    counters_.add(tally);
  }

  // Sends to_client_ from the session's listening socket; what the socket cannot take now goes
  // to its backlog. The counters count the plain WireGuard bytes (plain_lengths_).
  void send_to_client(Session& s, stats::TrafficSnapshot& tally) {
    Listener& listener = *s.listener;
    std::size_t rest = 0;
    if (listener.backlog.empty()) {
      const auto sent =
          send_without_waiting(listener.socket.native_handle(), to_client_, plain_lengths_);
      tally.delivered(Way::ToClient, sent.datagrams, sent.bytes);
      tally.dropped(Drop::SendFailure, sent.refused);
      s.figures.to_client_datagrams += sent.datagrams;
      s.figures.to_client_bytes += sent.bytes;
      rest = sent.rest;
    }
    for (std::size_t i = rest; i < to_client_.size(); ++i) {
      if (listener.backlog.keep(s.client, to_client_.datagram(i), plain_lengths_[i])) {
        s.figures.to_client_datagrams += 1;
        s.figures.to_client_bytes += plain_lengths_[i];
      } else {
        tally.dropped(Drop::SendFailure);
      }
    }
    if (!listener.backlog.empty() && !listener.backlog.flushing) {
      listener.backlog.flushing = true;
      asio::co_spawn(io_, flush_backlog(listener), asio::detached);
    }
  }

  asio::awaitable<void> flush_backlog(Listener& listener) {
    bool emptied = false;
    while (!stopping_ && !emptied) {
      const auto [error] =
          co_await listener.socket.async_wait(udp::socket::wait_write, net::use_nothrow);
      if (stopping_ || error) break;
      stats::TrafficSnapshot tally;
      emptied = listener.backlog.send(listener.socket.native_handle(), tally);
      counters_.add(tally);
    }
    counters_.dropped(Drop::SendFailure, listener.backlog.clear());
    listener.backlog.flushing = false;
    listener.backlog.wake();
  }

  // --- Client keys looked up on the WireGuard interface (v1) --------------------------------

  // The answers that were held while the client's key was looked up, now disguised with it.
  void deliver(Session& s, std::span<std::vector<std::uint8_t>> answers) {
    stats::TrafficSnapshot tally;
    to_client_.clear(s.client);
    for (const auto& answer : answers) {
      plain_lengths_[to_client_.size()] = static_cast<std::uint32_t>(answer.size());
      to_client_.add(answer);
    }
    send_to_client(s, tally);
    counters_.add(tally);
  }

  void close_session(Session& s, std::string_view reason) {
    s.closed = true;
    std::error_code ignored;
    s.socket.close(ignored);
    if (s.lookup) s.lookup->close();
    log_session_closed(s.client, TRANSPORT, reason, s.figures);
  }

  // The datagrams of a receive grouped at a time: as many as one send batch holds.
  static constexpr std::size_t WINDOW = net::SEND_BATCH_CAPACITY;
  // A datagram's number within one window.
  using Index = std::uint16_t;
  static constexpr Index NONE = 0xFFFF;
  static_assert(WINDOW < NONE);

  // The disguise of the answers shared by every session, keyed with `key` (the client's under
  // v1, the server's under v2).
  lwo::Obfuscation make_disguise(const WireGuardKey& key) const {
    const auto version = shared_.config.lwo_version;
    return lwo::Obfuscation(version, key, shared_.config.random,
                            version == LwoVersion::V1 ? "lwo v1 to client" : "lwo v2 to client");
  }

  lwo::Deobfuscation restore_;
  std::optional<lwo::Obfuscation> common_disguise_;
  // v1 without the client's key: each session's is looked up.
  std::optional<KeyResolver> resolver_;
  SessionTable<Session> sessions_;
  std::vector<std::unique_ptr<Listener>> listeners_;
  // The worker's one receive batch. Each slot holds the largest datagram and bounds the v2
  // padding of an answer.
  net::ReceiveBatch batch_ = take_batch(lwo::DATAGRAM_BUFFER_SIZE);
  // One batch for every session socket of the worker: they all go to WireGuard at --forward,
  // one path, so a refusal of segmentation that the batch learns on one of them (and keeps for
  // good, with its one line) holds for them all.
  net::SendBatch to_server_{session_offload_.segmentation};
  // One batch for every client of the worker, cleared for each destination. What it learns of a
  // refusal holds for every client from then on: a device without checksum offload refuses for
  // all of them, and after a client path too small for a segment size the worker's runs of that
  // size go unsegmented. Nothing is lost either way, only the offload. The listening sockets are
  // asked on the same system as the session sockets, and accept segmentation alike.
  net::SendBatch to_client_{session_offload_.segmentation};

  // A batch of client datagrams grouped by session: per group its session and the first and
  // last datagram, per datagram the next one of its group and its restored length, for one
  // window of a receive (coalesced runs make a receive larger than a window).
  std::uint64_t batch_mark_ = 0;
  std::array<Session*, WINDOW> group_session_{};
  std::array<Index, WINDOW> group_first_{};
  std::array<Index, WINDOW> group_last_{};
  std::array<Index, WINDOW> next_{};
  std::array<std::uint32_t, WINDOW> lengths_{};
  // The plain length of each datagram of to_client_.
  std::array<std::uint32_t, net::SEND_BATCH_CAPACITY> plain_lengths_{};
};

}  // namespace

std::unique_ptr<Worker> make_lwo_worker(std::size_t index, Shared& shared) {
  return std::make_unique<LwoWorker>(index, shared);
}

}  // namespace quillon::server
