// SPDX-License-Identifier: MIT
// Steering of new clients to the workers with the fewest sessions.
//
// Every worker has a socket of its own on each listening address (SO_REUSEPORT), and the system
// picks one of them, so one worker, for every datagram (lwo) and every connection (udp-over-tcp)
// by a hash of the addresses. A session stays on its worker, so the system may only ever pick a
// client's worker from what the packet carries; any fixed function of it spreads clients only as
// evenly as chance does: 64 clients on 4 workers get 16 each give or take 3.5, and one worker in
// four then carries a third more than the mean.
//
// What the server can do without privileges is give each group of sockets a classic BPF program
// (SO_ATTACH_REUSEPORT_CBPF) and replace it whenever it likes. The program hashes the client's
// address and port into one of BUCKETS buckets and reads the bucket's worker from a table
// written into the program. A bucket that holds an open session keeps its worker; the empty ones
// are dealt out again in shares that bring the workers level, so that the next clients go to the
// workers with the fewest sessions.
//
// When to deal them out differs by transport. A connection (udp-over-tcp) belongs to the
// listener that took its first packet, so the empty buckets are dealt again as soon as a session
// opens or closes: connections that arrive one after another fill the workers evenly. A lwo
// client is only as sticky as the program: a client whose first datagram waits in a worker's
// queue while its empty bucket goes to another worker would open a second session there. So
// under lwo the empty buckets move only at an expiry sweep (every second by default) that comes
// a quiet time after the last session opened, when no new client is likely to be under way: clients
// that arrive a sweep apart fill the workers evenly, clients that arrive together (a restart, a
// burst) spread by chance over the empty buckets as before, and the ones after them fill the
// gaps. A client that opens a session on another worker than its bucket's (it arrived at that
// very moment) pins the bucket there at once.
//
// Sockets are numbered in a group in the order they join it (bind for UDP, listen for TCP), and
// the server binds the workers' sockets in the workers' order: index i is worker i. The session
// tables are numbered the same way (SessionBudget::join).
#pragma once

#include <linux/filter.h>

#include <asio/ip/udp.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "server/session_table.hpp"

namespace quillon::server {

inline constexpr std::size_t STEERING_BUCKET_BITS = 10;
inline constexpr std::size_t STEERING_BUCKETS = std::size_t{1} << STEERING_BUCKET_BITS;
// Workers that one byte of the table can name; more are left to the system's hash.
inline constexpr std::size_t STEERING_MAX_WORKERS = 256;

// The keyed hash of a client's address and port into a bucket, as the program computes it from
// the packet: h = seed, then h = (h ^ w) * multiplier for each 32-bit word w of the source address
// (one for IPv4, four for IPv6, in network order) and then for the source port; the bucket is the
// top STEERING_BUCKET_BITS bits of h. An IPv4 client of an IPv6 socket (::ffff:a.b.c.d) hashes
// as the IPv4 packet that it is.
class SteeringHash {
 public:
  // Seed and multiplier mixed from a random number; the multiplier is odd.
  explicit SteeringHash(std::uint64_t random);
  SteeringHash(std::uint32_t seed, std::uint32_t multiplier)
      : seed_(seed), multiplier_(multiplier | 1) {}

  std::size_t bucket(const ClientKey& key) const;
  std::uint32_t seed() const { return seed_; }
  std::uint32_t multiplier() const { return multiplier_; }

 private:
  std::uint32_t seed_;
  std::uint32_t multiplier_;
};

// The program for `workers` sockets (at most STEERING_MAX_WORKERS): the packet's bucket by
// `hash`, then its worker from `worker_of` (STEERING_BUCKETS entries). A packet that is neither
// IPv4 nor IPv6 with its UDP or TCP header right behind gets an index past the group, which
// leaves it to the system's hash.
std::vector<sock_filter> steering_program(const SteeringHash& hash,
                                          std::span<const std::uint8_t> worker_of,
                                          std::size_t workers);

// Deals the empty buckets (`sessions_in` 0) out again so that the workers' shares of them bring
// the workers level (`sessions_on`: sessions per worker) when as many new clients as there are
// workers arrive: the workers that would take most of them get most of the buckets. Buckets with
// sessions keep their worker; of the empty ones only as many move as the shares need. Returns
// how many moved.
std::size_t deal_empty_buckets(std::span<const std::size_t> sessions_on,
                               std::span<const std::uint32_t> sessions_in,
                               std::span<std::uint8_t> worker_of);

// The steering of one server: the session tables tell it of every session that opens or closes
// (SessionObserver), and it replaces the program of every group it steers.
// When ClientSteering replaces its program.
struct SteeringTiming {
  // The least time between two programs.
  std::chrono::milliseconds min_interval{10};
  // lwo: the empty buckets move at a sweep only this long after the last session opened.
  std::chrono::milliseconds quiet{250};
};

class ClientSteering final : public SessionObserver {
 public:
  // `connections`: the groups are TCP listeners (udp-over-tcp), whose clients cannot move once
  // taken.
  ClientSteering(std::size_t workers, bool connections, std::uint64_t random,
                 const std::atomic<bool>& stopping, SteeringTiming timing = {});
  ~ClientSteering() override;

  // Steers the group of `socket` (any socket of it, bound with SO_REUSEPORT): installs the
  // current program there, keeping a duplicate of the descriptor to replace it later. The
  // system's error when it refuses the program.
  std::error_code steer(int socket);

  void opened(std::size_t table, const ClientKey& key) override;
  void closed(std::size_t table, const ClientKey& key) override;
  void swept(std::size_t table) override;

  const SteeringHash& hash() const { return hash_; }
  // Copies, for tests and the logs.
  std::vector<std::size_t> sessions_per_worker() const;
  std::vector<std::uint8_t> table() const;

 private:
  // With mutex_ held: deals the empty buckets out again for the sessions as they are now.
  void deal();
  // With mutex_ held: installs the program if the table changed, no program went in for
  // min_interval and the server is not stopping.
  void install_if_due();

  const std::size_t workers_;
  const bool connections_;
  const SteeringHash hash_;
  const std::atomic<bool>& stopping_;
  const SteeringTiming timing_;
  mutable std::mutex mutex_;
  std::vector<std::uint8_t> worker_of_;
  std::vector<std::uint32_t> sessions_in_;
  std::vector<std::size_t> sessions_on_;
  std::vector<int> groups_;
  bool changed_ = false;         // the table differs from the program in place
  bool sessions_moved_ = false;  // sessions opened or closed since the last deal
  bool failed_ = false;
  std::chrono::steady_clock::time_point installed_at_{};
  std::chrono::steady_clock::time_point last_opened_{};
};

struct Shared;

// Called once every worker's socket on `bound` is bound: steers that group of sockets unless
// QUILLON_STEER=0 is set or one worker serves alone. The first call makes the steering and hands
// it to the session budget. A system that refuses the program leaves the clients to its hash,
// with one line in the log.
void steer_clients(Shared& shared, const asio::ip::udp::endpoint& bound);

}  // namespace quillon::server
