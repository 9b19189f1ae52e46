// SPDX-License-Identifier: MIT
// A worker: one thread, one single-threaded runtime, its own listening sockets and its own
// session table. The methods' workers (lwo_worker.cpp, tcp_worker.cpp) fill in the sockets and
// the datagram paths; this part owns the runtime, the expiry tick, the counters and shutdown.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/counters.hpp"
#include "platform/receive_batch.hpp"
#include "platform/receive_loop.hpp"
#include "platform/send_batch.hpp"
#include "server/config.hpp"
#include "server/session_table.hpp"

namespace quillon::server {

inline constexpr std::string_view LOG_TARGET = "server";

// Logs "limit reached" at most once per interval, however many clients are refused meanwhile.
class RateLimitedWarning {
 public:
  explicit RateLimitedWarning(std::chrono::seconds interval) : interval_(interval) {}
  // Counts `occurrences`; true when the caller should log now, with `count` the occurrences
  // since the last log line.
  bool occurred(std::uint64_t& count, std::uint64_t occurrences = 1);

 private:
  std::chrono::seconds interval_;
  std::atomic<std::int64_t> next_ns_{0};
  std::atomic<std::uint64_t> pending_{0};
};

// What every worker shares: the configuration, the process's session budget and the warnings
// that must not repeat per worker.
struct Shared {
  Shared(ServerConfig config_in, std::size_t session_cap, std::uint64_t seed)
      : config(std::move(config_in)), budget(session_cap), hash_seed(seed) {}

  const ServerConfig config;
  SessionBudget budget;
  const std::uint64_t hash_seed;
  RateLimitedWarning cap_warning{std::chrono::seconds(10)};
  RateLimitedWarning socket_warning{std::chrono::seconds(10)};
  RateLimitedWarning unreachable_warning{std::chrono::seconds(10)};
  // Set once the server stops, before any worker hears of it: from then on no worker opens a
  // session. The workers close their listening sockets one after the other, and the kernel
  // moves a closed socket's clients to the sockets of the port that remain, where they would
  // otherwise get a second session while the server shuts down.
  std::atomic<bool> stopping{false};
};

// The traffic of one session, for its closing line.
struct SessionFigures {
  std::uint64_t from_client_datagrams = 0;
  std::uint64_t from_client_bytes = 0;
  std::uint64_t to_client_datagrams = 0;
  std::uint64_t to_client_bytes = 0;
};

// A client's address as the log shows it: an IPv4 client of an IPv6 wildcard socket by its IPv4
// address, as the client knows itself.
asio::ip::udp::endpoint as_shown(const asio::ip::udp::endpoint& client);

void log_session_opened(const asio::ip::udp::endpoint& client, std::string_view transport);
void log_session_closed(const asio::ip::udp::endpoint& client, std::string_view transport,
                        std::string_view reason, const SessionFigures& figures);
// Counts a client refused for the cap and warns once per interval.
void refuse_for_cap(Shared& shared);
// Counts a session socket that could not be opened and warns once per interval.
void warn_session_socket(Shared& shared, const std::error_code& error);
// Counts `count` datagrams refused by WireGuard's port and warns once per interval.
void warn_unreachable(Shared& shared, std::uint64_t count);

// The outcome of send_without_waiting.
struct SentNow {
  std::size_t datagrams = 0;    // sent
  std::size_t bytes = 0;        // of the datagrams sent, as counted
  std::size_t refused = 0;      // refused by the system, dropped
  std::size_t unreachable = 0;  // of those, refused for a closed port (ECONNREFUSED)
  // The first datagram not dealt with because the socket could not take it; batch.size() when
  // every datagram was sent or refused.
  std::size_t rest = 0;
};

// Sends the batch in order with as few sendmmsg calls as the socket allows, never waiting: a
// datagram that the system refuses is dropped, and the batch stops where the socket's send
// buffer is full. Nothing here holds a shared buffer across a wait. With segmentation a run goes
// whole or not at all: a run that fails is the failure of its first datagram, which is dropped,
// and the rest of the run goes again. `counted`, when given, holds for each datagram of the batch
// the length that the counters count instead of the length sent (the plain WireGuard length of
// a disguised answer).
SentNow send_without_waiting(int fd, net::SendBatch& batch,
                             std::span<const std::uint32_t> counted = {});

// What a session socket (connected to WireGuard at --forward) knows of WireGuard's port. A
// datagram sent to a closed port draws a "port unreachable" that the system reports as
// ECONNREFUSED at the socket's next send or receive; sendmmsg drops that report when it has sent
// an earlier message of the call, and the lost datagram would count as delivered. So a new
// session, and one whose datagrams were refused, sends one datagram per call and reads the
// socket's pending error after each: WireGuard on this host refuses before the call returns, and
// every refused datagram is counted as such. Once a datagram goes through, the session sends in
// batches again; a later refusal shows at a send or a receive, and the checks start again.
struct WireGuardPath {
  bool checking = true;
};

// Sends the batch to WireGuard on a session socket as send_without_waiting does, checking each
// datagram while `path` says so. Refused datagrams are counted in `refused` and `unreachable`.
SentNow send_to_wireguard(int fd, net::SendBatch& batch, WireGuardPath& path);

// Errors that a connected UDP socket reports for a datagram it sent earlier (an ICMP error about
// it: port, host or network unreachable, and the like), at its next send or receive.
bool reported_for_earlier_send(const std::error_code& error);

// The offload that the worker's session sockets get (they all go to WireGuard at `forward`):
// what `wanted` asks for and the system supports, found on a socket of the forward address's
// family that is opened for that only.
net::Offload session_offload(const asio::ip::udp::endpoint& forward, net::Offload wanted);

// Opens a session socket: bound to a port of its own before it is connected to WireGuard at
// `forward`, so that its address, which WireGuard records as the client's endpoint, is fixed.
// It gets the offload of `offload` (session_offload) and a receive buffer for bulk: WireGuard's
// answers to a download arrive on it in bursts. The larger buffer costs memory only while its
// queue fills, so thousands of idle or slow sessions keep only what they hold.
std::error_code open_session_socket(asio::ip::udp::socket& socket,
                                    const asio::ip::udp::endpoint& forward, net::Offload offload);

// Sets SO_REUSEPORT so that each worker binds a socket of its own to the same address.
std::error_code set_reuse_port(int fd);

class Worker {
 public:
  Worker(std::size_t index, Shared& shared);
  virtual ~Worker() = default;
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Binds this worker's listening socket on `address` (SO_REUSEPORT set); the bound address.
  // Before run().
  virtual std::expected<asio::ip::udp::endpoint, std::error_code> listen(
      const asio::ip::udp::endpoint& address) = 0;

  // On the worker's thread: starts the worker's tasks and runs its runtime until shutdown has
  // closed everything. Throws std::runtime_error with the reason when the worker failed (fail()).
  void run();
  // Any thread: closes every socket and session on the worker's thread; run() then returns.
  void request_stop();
  // Any thread: ends run() at once, whatever is still pending.
  void force_stop() { io_.stop(); }

  const stats::TrafficCounters& counters() const { return counters_; }
  std::size_t index() const { return index_; }

 protected:
  virtual void start_tasks() = 0;
  // On the worker's thread, once.
  virtual void shut_down() = 0;
  // Closes the sessions idle at `now`.
  virtual void expire(Clock::time_point now) = 0;
  // On every tick, after expire: gives back memory that bursts of traffic left resident (the
  // receive batch's slots, ReceiveBatch::release_slots), so that no receive has to.
  virtual void release_memory() {}

  // Ends the worker at once for a failure it cannot go on after: run() stops and reports
  // `reason`, and the server ends as for any failed worker.
  void fail(std::string reason);

  // After a failed receive on a socket of the worker: true when its loop goes on, a transient
  // failure having been waited out (with one line per run of them, `failures`); false when the
  // loop ends, the worker stopping or failed (fail(), with the label of `failures`).
  asio::awaitable<bool> recover(const std::error_code& error, net::ReceiveFailures& failures);
  // The next batch of WireGuard's datagrams on a session socket, received into `batch` at
  // `pace`: their count, or nothing once the loop ends (`closed` set meanwhile, the worker
  // stopping or failed). What the socket reports of its earlier sends to WireGuard
  // (reported_for_earlier_send) is counted, the refusals of a closed port as such (`path`), and
  // the receive goes again at once: datagrams may be queued behind the report.
  asio::awaitable<std::optional<std::size_t>> receive_from_wireguard(
      asio::ip::udp::socket& socket, net::ReceiveBatch& batch, net::CoalescingState& coalescing,
      net::Pace pace, WireGuardPath& path, const bool& closed);

  // Sends the batch to WireGuard on a session socket and counts it: into `tally` and, what was
  // sent, into `figures`.
  void send_to_wireguard(asio::ip::udp::socket& socket, net::SendBatch& batch, WireGuardPath& path,
                         stats::TrafficSnapshot& tally, SessionFigures& figures);

  // Declared first: the runtime outlives every socket of the derived worker.
  asio::io_context io_{1};
  const std::size_t index_;
  Shared& shared_;
  stats::TrafficCounters counters_;
  bool stopping_ = false;
  // What the session sockets do (session_offload). The worker's one receive batch serves its
  // listening and session sockets alike, each socket with its own net::CoalescingState.
  const net::Offload session_offload_;
  // How the worker takes a batch from any of its sockets (config.receive).
  const net::SocketReceiveFunction receive_;
  // The failed receives of the worker's session sockets: one run of them, one line.
  net::ReceiveFailures session_failures_;

 private:
  asio::awaitable<void> tick();
  asio::steady_timer tick_timer_;
  std::optional<std::string> failure_;
};

// A worker's receive batch, taken when the worker is made. A mapping that fails throws
// std::system_error with the system's error, which the server's setup reports.
inline net::ReceiveBatch take_batch(std::size_t slot_size) {
  auto batch = net::ReceiveBatch::create(slot_size);
  if (!batch) throw std::system_error(batch.error(), "the receive batch");
  return std::move(*batch);
}

std::unique_ptr<Worker> make_lwo_worker(std::size_t index, Shared& shared);
std::unique_ptr<Worker> make_tcp_worker(std::size_t index, Shared& shared);

}  // namespace quillon::server
