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
// the send waits, so one batch serves every socket of the worker.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <cerrno>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "obfuscators/lwo/loop.hpp"
#include "obfuscators/lwo/transform.hpp"
#include "platform/address.hpp"
#include "platform/asio_compat.hpp"
#include "platform/log.hpp"
#include "platform/redaction.hpp"
#include "server/admission.hpp"
#include "server/wireguard_peers.hpp"
#include "worker.hpp"

namespace quillon::server {
namespace {

using asio::ip::udp;
using stats::Drop;
using stats::Way;

constexpr std::string_view TRANSPORT = "UDP";

// v1 by interface: datagrams from WireGuard kept while their client's key is looked up, and the
// time a lookup may take.
constexpr std::size_t HELD_MAX = 4;
constexpr auto LOOKUP_DEADLINE = std::chrono::seconds(3);
// After a lookup that found no key, the session's answers are dropped for a wait that starts
// short and doubles with each failure in a row. A miss can be momentary: a client that roams
// moves WireGuard's endpoint, and a datagram of its old session still in flight on another
// worker moves it back for a moment. A long first wait would leave that client dark; the
// doubling keeps a client whose peer is really missing from costing a reading per answer.
constexpr auto KEY_RETRY_FIRST = std::chrono::milliseconds(100);
constexpr auto KEY_RETRY_MAX = std::chrono::milliseconds(5000);
// The least time between two readings of the interface by one worker: sessions that need a key
// meanwhile are answered together by the next.
constexpr auto LOOKUP_GAP = std::chrono::milliseconds(50);

// Datagrams for clients that a listening socket could not take when they were sent: copied and
// sent as soon as it can, so that the shared batch is never held while the socket is full.
// Meanwhile the sessions leave WireGuard's datagrams queued in their own sockets.
// The backlog holds two receives' worth (coalesced ones fill up to 64 KiB per message); its
// buffer, once grown, stays with its listening socket (a few per worker).
class Backlog {
 public:
  static constexpr std::size_t MAX_BYTES =
      2 * net::COALESCED_BATCH_SIZE * lwo::DATAGRAM_BUFFER_SIZE;
  static constexpr std::size_t MAX_DATAGRAMS = 2 * net::SEND_BATCH_CAPACITY;

  explicit Backlog(const asio::any_io_executor& executor)
      : cleared_(executor, Clock::time_point::max()) {}

  bool empty() const { return first_ == entries_.size(); }

  // A copy of `datagram` for `to`, sent after those already kept; false when it does not fit.
  // `plain_length` is the length of the WireGuard message it disguises, which the counters count.
  bool keep(const udp::endpoint& to, std::span<const std::uint8_t> datagram,
            std::size_t plain_length) {
    if (empty()) {
      entries_.clear();
      bytes_.clear();
      first_ = 0;
    }
    if (entries_.size() - first_ >= MAX_DATAGRAMS || bytes_.size() + datagram.size() > MAX_BYTES) {
      return false;
    }
    entries_.push_back({to, static_cast<std::uint32_t>(bytes_.size()),
                        static_cast<std::uint32_t>(datagram.size()),
                        static_cast<std::uint32_t>(plain_length)});
    bytes_.insert(bytes_.end(), datagram.begin(), datagram.end());
    return true;
  }

  // Sends what the socket takes now, oldest first. True once nothing is left.
  bool send(int fd, stats::TrafficSnapshot& tally) {
    for (; first_ < entries_.size(); ++first_) {
      const Entry& entry = entries_[first_];
      const ssize_t sent = ::sendto(fd, bytes_.data() + entry.offset, entry.length, MSG_DONTWAIT,
                                    entry.to.data(), static_cast<socklen_t>(entry.to.size()));
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
      if (sent < 0) {
        tally.dropped(Drop::SendFailure);
      } else {
        tally.delivered(Way::ToClient, 1, entry.plain_length);
      }
    }
    return true;
  }

  // Drops what is left; how many.
  std::size_t clear() {
    const std::size_t dropped = entries_.size() - first_;
    first_ = entries_.size();
    return dropped;
  }

  // Completes when the backlog has been emptied (or given up).
  asio::awaitable<void> cleared() { co_await cleared_.async_wait(net::use_nothrow); }
  void wake() { cleared_.cancel(); }

  bool flushing = false;

 private:
  struct Entry {
    udp::endpoint to;
    std::uint32_t offset;
    std::uint32_t length;
    std::uint32_t plain_length;
  };
  std::vector<std::uint8_t> bytes_;
  std::vector<Entry> entries_;
  std::size_t first_ = 0;
  asio::steady_timer cleared_;  // never expires; cancelled to wake the sessions that wait
};

struct Listener {
  Listener(udp::socket socket_in, const udp::endpoint& address_in)
      : socket(std::move(socket_in)), address(address_in), backlog(socket.get_executor()) {}
  udp::socket socket;
  udp::endpoint address;
  Backlog backlog;
  net::CoalescingState coalescing;
};

// What is known of the public key that disguises a session's answers (v1).
enum class KeyState : std::uint8_t { Known, Unknown, Looking, Failed };

struct Session : std::enable_shared_from_this<Session> {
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
  // v1 with each client's key looked up: the disguise of this client's answers, once its key is
  // known. Otherwise every session of the worker shares one.
  std::unique_ptr<lwo::Obfuscation> disguise;
  KeyState key_state = KeyState::Known;
  bool lookup_failure_logged = false;
  bool closed = false;
  // Grouping within one batch of client datagrams.
  std::uint64_t batch_mark = 0;
  std::uint16_t group = 0;
  Clock::time_point retry_at{};
  Clock::duration retry_wait{};       // the last wait after a failed lookup; zero before any
  std::uint32_t lookup_failures = 0;  // in a row
  std::vector<std::vector<std::uint8_t>> held;  // while the key is looked up
};

class LwoWorker final : public Worker {
 public:
  LwoWorker(std::size_t index, Shared& shared)
      : Worker(index, shared),
        restore_(shared.config.lwo_version, shared.config.server_public_key),
        sessions_(shared.budget, shared.config.idle_timeout, shared.hash_seed) {
    const auto& config = shared.config;
    if (config.lwo_version == LwoVersion::V2) {
      common_disguise_ = make_disguise(config.server_public_key);
    } else if (config.client_public_key) {
      common_disguise_ = make_disguise(*config.client_public_key);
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
    listeners_.push_back(std::make_unique<Listener>(std::move(socket), bound));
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
    if (lookup_running_) lookup_cancel_.emit(asio::cancellation_type::terminal);
  }

  void expire(Clock::time_point now) override {
    sessions_.expire(now, [this](Session& session) { close_session(session, "idle"); });
  }

  void release_memory() override { batch_.release_slots(); }

  asio::awaitable<void> serve_listener(Listener& listener) {
    net::Pace pace = net::Pace::Go;
    while (!stopping_) {
      const auto count =
          co_await net::receive_batch(listener.socket, batch_, listener.coalescing, pace);
      if (stopping_) break;
      if (!count) {
        pace = net::Pace::Wait;
        continue;
      }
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
      const auto count = co_await net::receive_batch(s.socket, batch_, coalescing, pace);
      if (s.closed) break;
      if (!count) {
        // An error that the socket held, such as a refusal of an earlier send: read, and gone.
        pace = net::Pace::Wait;
        continue;
      }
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
  void from_clients(Listener& listener, std::size_t from, std::size_t until,
                    Clock::time_point now, stats::TrafficSnapshot& tally) {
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
      const auto sent = send_without_waiting(session.socket.native_handle(), to_server_);
      // The session socket goes to WireGuard on this host: it is full only when WireGuard
      // does not keep up, and its own receive queue would drop the datagram anyway.
      tally.delivered(Way::ToServer, sent.datagrams, sent.bytes);
      tally.dropped(Drop::SendFailure, sent.refused + (to_server_.size() - sent.rest));
      session.figures.from_client_datagrams += sent.datagrams;
      session.figures.from_client_bytes += sent.bytes;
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
      if (!common_disguise_) made->key_state = KeyState::Unknown;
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
    if (s.key_state != KeyState::Known) {
      hold(s, count, tally);
      counters_.add(tally);
      return;
    }
    to_client_.clear(s.client);
    lwo::Obfuscation& disguise = disguise_of(s);
    std::size_t spares_used = 0;
    for (std::size_t i = 0; i < count; ++i) {
      // The room up to the end of the slot bounds the v2 padding. A datagram followed by
      // another of its coalesced run has none: a handshake to pad is copied to a spare slot,
      // and when the spares are taken what is gathered leaves first (the rest to the backlog).
      auto room = batch_.with_room(i);
      const std::size_t n = batch_.datagram(i).size();
      if (lwo::lacks_room(disguise, room, n)) {
        if (spares_used == net::ReceiveBatch::SPARE_SLOTS) {
          send_to_client(s, tally);
          to_client_.clear(s.client);
          spares_used = 0;
        }
        const auto spare = batch_.spare(spares_used++);
        std::copy_n(room.begin(), n, spare.begin());
        room = spare;
      }
      const auto length = disguise.apply(room, n);
      if (!length) {
        // Without random bytes the datagram would go out predictable: it is dropped.
        tally.dropped(Drop::RandomSource);
        continue;
      }
      plain_lengths_[to_client_.size()] = static_cast<std::uint32_t>(n);
      to_client_.add(room.first(*length));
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

  void hold(Session& s, std::size_t count, stats::TrafficSnapshot& tally) {
    if (s.key_state == KeyState::Failed) {
      if (Clock::now() < s.retry_at) {
        tally.dropped(Drop::KeyLookup, count);
        return;
      }
      s.key_state = KeyState::Unknown;
    }
    for (std::size_t i = 0; i < count; ++i) {
      if (s.held.size() >= HELD_MAX) {
        tally.dropped(Drop::KeyLookup, count - i);
        break;
      }
      const auto datagram = batch_.datagram(i);
      s.held.emplace_back(datagram.begin(), datagram.end());
    }
    if (s.key_state == KeyState::Unknown) {
      s.key_state = KeyState::Looking;
      waiting_for_key_.push_back(s.weak_from_this());
      if (!lookup_running_) {
        lookup_running_ = true;
        asio::co_spawn(io_, run_lookups(),
                       asio::bind_cancellation_slot(lookup_cancel_.slot(), asio::detached));
      }
    }
  }

  // One reading of the interface answers every session that waits when it starts; sessions
  // that begin to wait meanwhile are answered by the next.
  asio::awaitable<void> run_lookups() {
    const auto& config = shared_.config;
    while (!waiting_for_key_.empty() && !stopping_) {
      if (const auto since = Clock::now() - last_lookup_; since < LOOKUP_GAP) {
        lookup_gap_.expires_after(LOOKUP_GAP - since);
        co_await lookup_gap_.async_wait(net::use_nothrow);
        if (stopping_) break;
      }
      last_lookup_ = Clock::now();
      auto round = std::exchange(waiting_for_key_, {});
      const auto peers = co_await wg::read_peers(config.wireguard_socket_dir,
                                                 *config.wireguard_interface, LOOKUP_DEADLINE);
      if (stopping_) break;
      for (auto& waiting : round) {
        if (auto session = waiting.lock(); session && !session->closed) resolve(*session, peers);
      }
    }
    lookup_running_ = false;
  }

  void resolve(Session& s, const std::expected<std::vector<wg::Peer>, std::string>& peers) {
    stats::TrafficSnapshot tally;
    std::optional<WireGuardKey> key;
    std::string reason;
    if (!peers) {
      reason = peers.error();
    } else {
      key = wg::key_for_endpoint(*peers, s.local);
      if (!key) {
        reason = fmt::format("no peer has the endpoint {}", net::format_endpoint(s.local));
      }
    }
    if (!key) {
      s.key_state = KeyState::Failed;
      ++s.lookup_failures;
      s.retry_wait = s.retry_wait == Clock::duration::zero()
                         ? Clock::duration(KEY_RETRY_FIRST)
                         : std::min<Clock::duration>(2 * s.retry_wait, KEY_RETRY_MAX);
      s.retry_at = Clock::now() + s.retry_wait;
      tally.dropped(Drop::KeyLookup, s.held.size());
      s.held = {};
      // A first miss is told as it is, since the next lookup usually finds the key; a miss
      // that repeats is a warning, once per session.
      if (s.lookup_failures == 1) {
        LOG_INFO(LOG_TARGET,
                 "Cannot find the public key of the client at {}/UDP on WireGuard interface {} "
                 "yet: {}; looking again",
                 log::Redacted{as_shown(s.client)}, *shared_.config.wireguard_interface, reason);
      } else if (!s.lookup_failure_logged) {
        s.lookup_failure_logged = true;
        LOG_WARN(LOG_TARGET,
                 "Cannot find the public key of the client at {}/UDP on WireGuard interface {}: "
                 "{}; its answers are dropped",
                 log::Redacted{as_shown(s.client)}, *shared_.config.wireguard_interface, reason);
      }
      counters_.add(tally);
      return;
    }
    if (s.lookup_failures > 0) {
      LOG_INFO(LOG_TARGET,
               "Found the public key of the client at {}/UDP on WireGuard interface {} after {} "
               "failed lookup{}; its answers go out again",
               log::Redacted{as_shown(s.client)}, *shared_.config.wireguard_interface,
               s.lookup_failures, s.lookup_failures == 1 ? "" : "s");
    }
    s.key_state = KeyState::Known;
    s.lookup_failures = 0;
    s.disguise = std::make_unique<lwo::Obfuscation>(make_disguise(*key));
    to_client_.clear(s.client);
    for (auto& datagram : s.held) {
      // v1 never changes a datagram's length.
      const auto length = s.disguise->apply(datagram, datagram.size());
      if (!length) {
        tally.dropped(Drop::RandomSource);
        continue;
      }
      plain_lengths_[to_client_.size()] = static_cast<std::uint32_t>(datagram.size());
      to_client_.add(std::span(datagram).first(*length));
    }
    send_to_client(s, tally);
    s.held = {};
    counters_.add(tally);
  }

  void close_session(Session& s, std::string_view reason) {
    s.closed = true;
    std::error_code ignored;
    s.socket.close(ignored);
    s.held = {};
    log_session_closed(s.client, TRANSPORT, reason, s.figures);
  }

  // The datagrams of a receive grouped at a time: as many as one send batch holds.
  static constexpr std::size_t WINDOW = net::SEND_BATCH_CAPACITY;
  // A datagram's number within one window.
  using Index = std::uint16_t;
  static constexpr Index NONE = 0xFFFF;
  static_assert(WINDOW < NONE);

  // The disguise of the answers, keyed with `key` (the client's under v1, the server's under v2).
  lwo::Obfuscation make_disguise(const WireGuardKey& key) const {
    const auto version = shared_.config.lwo_version;
    return lwo::Obfuscation(version, key, shared_.config.random,
                            version == LwoVersion::V1 ? "lwo v1 to client" : "lwo v2 to client");
  }
  lwo::Obfuscation& disguise_of(Session& s) { return s.disguise ? *s.disguise : *common_disguise_; }

  lwo::Deobfuscation restore_;
  std::optional<lwo::Obfuscation> common_disguise_;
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

  std::vector<std::weak_ptr<Session>> waiting_for_key_;
  bool lookup_running_ = false;
  Clock::time_point last_lookup_{};
  asio::steady_timer lookup_gap_{io_};
  asio::cancellation_signal lookup_cancel_;
};

}  // namespace

std::unique_ptr<Worker> make_lwo_worker(std::size_t index, Shared& shared) {
  return std::make_unique<LwoWorker>(index, shared);
}

}  // namespace quillon::server
