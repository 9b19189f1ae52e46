// SPDX-License-Identifier: MIT
// The load tool's modes. Each prints one line of "key=value" fields on standard output when it
// ends, and returns the process's exit status.
#pragma once

#include <cstdint>
#include <optional>

#include "common/content.hpp"
#include "common/net.hpp"

namespace quillon::bench {

// Large buffers on the load tool's own sockets, so that the measuring end is never where
// datagrams are dropped.
inline constexpr int LOAD_SOCKET_BUFFER = 32 * 1024 * 1024;

struct BlastOptions {
  std::optional<SocketAddress> to;  // where to send; without it, learn it (see `learn`)
  SocketAddress bind;               // the sending socket's address
  bool learn = false;               // wait for one datagram and send to its sender
  // With `learn`: wait for datagrams from this many senders and send to all of them in turn
  // (the session sockets of a server, each with its share of the datagrams).
  std::size_t sessions = 1;
  bool after_hello = false;    // with `to`: send only once a datagram has arrived
  bool reuse_address = false;  // SO_REUSEADDR on the sockets, set before binding
  std::uint64_t count = 0;     // datagrams in all
  std::size_t size = 1420;
  double rate = 0;       // datagrams per second in all, 0: as fast as possible
  unsigned threads = 1;  // senders, each with its share of count and rate
  double seconds = 10;   // bound on the sending time
  double wait = 10;      // bound on the wait for the datagram to learn from
  bool segment = false;  // unpaced only: send runs of datagrams as one segmented message each
  Content content;
};

struct SinkOptions {
  SocketAddress bind;
  // Receiving threads, each with its own socket on the same port (SO_REUSEPORT): the system
  // spreads the senders over them.
  unsigned threads = 1;
  bool reuse_address = false;          // SO_REUSEADDR, set before binding
  std::uint64_t count = 0;             // stop after this many datagrams (0: no count)
  double idle = 0.5;                   // stop this long after the last datagram
  double wait = 10;                    // bound on the wait for the first datagram
  double seconds = 60;                 // bound on the whole run
  std::optional<SocketAddress> hello;  // say hello to this address until a datagram comes
  Content hello_content;
  std::optional<Content> check;  // count the datagrams that are not this content as bad
  bool coalesce = false;         // receive runs coalesced by the system (UDP_GRO)
};

struct EchoOptions {
  SocketAddress bind;
  std::uint64_t count = 0;  // stop after this many answers (0: no count)
  double seconds = 60;      // bound on the whole run
};

struct PingpongOptions {
  SocketAddress to;
  SocketAddress bind;
  std::uint64_t count = 10000;
  std::uint64_t warmup = 200;  // round trips before the measured ones
  std::size_t size = 1420;
  double timeout = 0.2;  // a reply later than this counts as lost
  double seconds = 30;   // bound on the whole run
  Content content;
};

// Many sessions toward a server: each a socket of its own (a UDP port, or a TCP connection that
// carries frames of a 16-bit length and the datagram). Each session says hello first (one
// datagram of `content`); then they send as fast as they can for `seconds`, or, with
// `receive`, count what arrives, or, with `hold`, stay open and idle that long.
struct ClientsOptions {
  SocketAddress to;
  bool tcp = false;
  std::size_t sessions = 1;
  unsigned threads = 1;  // each serves its share of the sessions
  std::size_t size = 1420;
  // Datagrams per session and call when sending: 64 for one session, else 8, so that a
  // server's batch holds datagrams of several sessions.
  std::size_t burst = 0;
  double rate = 0;  // datagrams per second in all when sending, 0: as fast as possible
  // Hellos per second, 0: at `rate`. Clients that arrive one after another instead of at once.
  double hello_rate = 0;
  bool receive = false;
  double hold = 0;
  double seconds = 10;  // sending time; with `receive`, bound on the run
  double idle = 0.5;    // with `receive`: stop this long after the last datagram anywhere
  double wait = 10;     // with `receive`: bound on the wait for the first datagram
  Content content;
  std::optional<Content> check;  // with `receive`: datagrams not of this content are bad
};

int run_blast(const BlastOptions& options);
int run_clients(const ClientsOptions& options);
int run_sink(const SinkOptions& options);
int run_echo(const EchoOptions& options);
int run_pingpong(const PingpongOptions& options);

// A UDP socket bound to `bind` with the large buffers; exits on failure.
Fd open_load_socket(const SocketAddress& bind, bool reuse_address = false);

}  // namespace quillon::bench
