// SPDX-License-Identifier: MIT
// clients: the client side of many sessions at once, for the server benchmarks. Every session is
// a socket of its own (a UDP socket with a port of its own, or a TCP connection carrying frames),
// spread over the threads; each thread serves its share with sendmmsg or gathered writes, and
// epoll with recvmmsg or reads.
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <span>
#include <thread>
#include <vector>

#include "common/frame_pump.hpp"
#include "common/relay_args.hpp"
#include "load/load.hpp"

namespace quillon::bench {
namespace {

constexpr std::size_t FRAME_HEADER = 2;
constexpr std::int64_t HELLO_PERIOD_NS = 200'000'000;

std::int64_t to_ns(double seconds) {
  return static_cast<std::int64_t>(seconds * 1e9);
}

// Room for a descriptor per session: the soft limit raised to the hard one.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// One session: its socket and, for frames read from a stream, the bytes of a frame begun.
struct Session {
  Fd fd;
  bool heard = false;  // something arrived (the session exists at the server)
  std::vector<std::uint8_t> partial;
  std::size_t block_offset = 0;  // sending frames: how far the current block was written
};

Fd open_session(const ClientsOptions& options) {
  const int type = options.tcp ? SOCK_STREAM : SOCK_DGRAM;
  auto socket = open_socket(options.to.family(), type, false);
  if (!socket) die("socket: " + error_text(socket.error()));
  if (!options.tcp) {
    // Large enough that the measuring end drops nothing, shared out among many sessions.
    const auto share = static_cast<int>(std::max<std::size_t>(
        2u << 20, LOAD_SOCKET_BUFFER / std::max<std::size_t>(1, options.sessions)));
    enlarge_buffers(socket->get(), share);
  }
  if (auto connected = connect_to(socket->get(), options.to); !connected) {
    die("connect " + format_address(options.to) + ": " + error_text(connected.error()));
  }
  if (options.tcp) set_no_delay(socket->get());
  if (auto made = set_nonblocking(socket->get()); !made)
    die("O_NONBLOCK: " + error_text(made.error()));
  return std::move(*socket);
}

// The datagram every session sends, and the same as frames, `burst` of them back to back.
struct Payloads {
  std::vector<std::uint8_t> datagram;
  std::vector<std::uint8_t> frames;
};

Payloads make_payloads(const ClientsOptions& options, std::size_t burst) {
  Payloads out;
  out.datagram.resize(options.size);
  fill_datagram(options.content, out.datagram, 0, 0x80);
  for (std::size_t i = 0; i < burst; ++i) {
    out.frames.push_back(static_cast<std::uint8_t>(options.size >> 8));
    out.frames.push_back(static_cast<std::uint8_t>(options.size));
    out.frames.insert(out.frames.end(), out.datagram.begin(), out.datagram.end());
  }
  return out;
}

bool send_hello(Session& session, const Payloads& payloads, bool tcp) {
  if (tcp) {
    const auto frame = std::span(payloads.frames).first(FRAME_HEADER + payloads.datagram.size());
    return ::send(session.fd.get(), frame.data(), frame.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(frame.size());
  }
  return ::send(session.fd.get(), payloads.datagram.data(), payloads.datagram.size(), 0) ==
         static_cast<ssize_t>(payloads.datagram.size());
}

struct Tally {
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  std::uint64_t bytes = 0;
  std::uint64_t bad = 0;
  std::int64_t first = 0;
  std::int64_t last = 0;
};

// Sends as fast as the sessions take it (or at the thread's share of the rate) until the
// deadline: `burst` datagrams per session and call (one sendmmsg, or one write of `burst`
// frames), the thread's sessions in turn.
void send_share(std::vector<Session*> sessions, const ClientsOptions& options,
                const Payloads& payloads, std::size_t burst, double rate, std::int64_t deadline,
                Tally& tally) {
  std::vector<iovec> iov(
      burst, iovec{const_cast<std::uint8_t*>(payloads.datagram.data()), payloads.datagram.size()});
  std::vector<mmsghdr> messages(burst);
  for (std::size_t i = 0; i < burst; ++i) {
    messages[i].msg_hdr.msg_iov = &iov[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  std::vector<pollfd> waiting(sessions.size());
  const std::int64_t start = now_ns();
  while (now_ns() < deadline) {
    std::size_t blocked = 0;
    for (Session* session : sessions) {
      const int fd = session->fd.get();
      if (rate > 0) {
        const auto due =
            start + static_cast<std::int64_t>(static_cast<double>(tally.sent) / rate * 1e9);
        const std::int64_t wait = due - now_ns();
        if (wait > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(wait));
        if (now_ns() >= deadline) return;
      }
      if (options.tcp) {
        const auto rest = payloads.frames.size() - session->block_offset;
        const ssize_t written =
            ::send(fd, payloads.frames.data() + session->block_offset, rest, MSG_NOSIGNAL);
        if (written < 0) {
          if (errno != EAGAIN) die("sending frames: " + error_text(last_error()));
          ++blocked;
          continue;
        }
        session->block_offset += static_cast<std::size_t>(written);
        if (session->block_offset == payloads.frames.size()) {
          session->block_offset = 0;
          tally.sent += burst;
        }
      } else {
        const int sent = ::sendmmsg(fd, messages.data(), static_cast<unsigned>(burst), 0);
        if (sent > 0) {
          tally.sent += static_cast<std::uint64_t>(sent);
        } else if (errno == EAGAIN || errno == ENOBUFS) {
          ++blocked;
        }
        // Any other failure (a refusal reported for an earlier datagram) loses nothing sent.
      }
    }
    if (blocked == sessions.size()) {
      for (std::size_t i = 0; i < sessions.size(); ++i) {
        waiting[i] = {sessions[i]->fd.get(), POLLOUT, 0};
      }
      ::poll(waiting.data(), waiting.size(), 10);
    }
  }
}

// Counts what arrives on the thread's sessions until `idle` passes without a datagram on any
// thread (after the first) or the deadline; says hello again on sessions not heard from yet.
void receive_share(std::vector<Session*> sessions, const ClientsOptions& options,
                   const Payloads& payloads, std::atomic<std::int64_t>& last_anywhere,
                   std::int64_t first_deadline, std::int64_t deadline, Tally& tally) {
  Fd epoll(::epoll_create1(EPOLL_CLOEXEC));
  for (Session* session : sessions) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = session;
    ::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, session->fd.get(), &event);
  }
  DatagramBatch batch(options.tcp ? 1 : BATCH, MAX_DATAGRAM);
  std::vector<std::uint8_t> stream(256 * 1024);
  std::vector<epoll_event> ready(std::min<std::size_t>(sessions.size(), 256));
  std::int64_t next_hello = now_ns() + HELLO_PERIOD_NS;
  const auto count = [&](std::span<const std::uint8_t> datagram) {
    ++tally.received;
    tally.bytes += datagram.size();
    if (options.check && !check_datagram(*options.check, datagram)) ++tally.bad;
  };
  for (;;) {
    const std::int64_t now = now_ns();
    const std::int64_t last = last_anywhere.load(std::memory_order_relaxed);
    if (now >= deadline || (last == 0 && now >= first_deadline) ||
        (last != 0 && now - last >= to_ns(options.idle))) {
      break;
    }
    if (last == 0 && now >= next_hello) {
      for (Session* session : sessions) {
        if (!session->heard) send_hello(*session, payloads, options.tcp);
      }
      next_hello = now + HELLO_PERIOD_NS;
    }
    const int n = ::epoll_wait(epoll.get(), ready.data(), static_cast<int>(ready.size()), 20);
    for (int e = 0; e < n; ++e) {
      auto* session = static_cast<Session*>(ready[static_cast<std::size_t>(e)].data.ptr);
      std::uint64_t before = tally.received;
      if (options.tcp) {
        // Frames, possibly cut anywhere: the bytes of an unfinished one wait in `partial`.
        const ssize_t got = ::read(session->fd.get(), stream.data(), stream.size());
        if (got <= 0) continue;
        auto& buffer = session->partial;
        buffer.insert(buffer.end(), stream.begin(), stream.begin() + got);
        std::size_t at = 0;
        while (buffer.size() - at >= FRAME_HEADER) {
          const std::size_t length = (std::size_t{buffer[at]} << 8) | buffer[at + 1];
          if (buffer.size() - at < FRAME_HEADER + length) break;
          count(std::span(buffer).subspan(at + FRAME_HEADER, length));
          at += FRAME_HEADER + length;
        }
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<long>(at));
      } else {
        for (int rounds = 0; rounds < 4; ++rounds) {
          batch.reset_for_receive();
          const int got =
              ::recvmmsg(session->fd.get(), batch.messages(), BATCH, MSG_DONTWAIT, nullptr);
          if (got <= 0) break;
          for (std::size_t i = 0; i < static_cast<std::size_t>(got); ++i) {
            count({batch.payload(i), batch.length(i)});
          }
          if (got < static_cast<int>(BATCH)) break;
        }
      }
      if (tally.received != before) {
        session->heard = true;
        const std::int64_t at = now_ns();
        if (tally.first == 0) tally.first = at;
        tally.last = at;
        last_anywhere.store(at, std::memory_order_relaxed);
      }
    }
  }
}

}  // namespace

int run_clients(const ClientsOptions& options) {
  raise_descriptor_limit();
  std::vector<Session> sessions(options.sessions);
  // Paced arrivals: each session's socket (its connection, under TCP) is made just before its
  // hello, so that the server sees the clients come one after another.
  if (options.hello_rate <= 0) {
    for (auto& session : sessions) session.fd = open_session(options);
  }

  const std::size_t burst =
      options.burst != 0 ? options.burst : (options.sessions == 1 ? BATCH : std::size_t{8});
  const Payloads payloads = make_payloads(options, burst);
  const unsigned threads =
      static_cast<unsigned>(std::min<std::size_t>(options.threads, options.sessions));
  std::vector<std::vector<Session*>> shares(threads);
  for (std::size_t i = 0; i < sessions.size(); ++i) shares[i % threads].push_back(&sessions[i]);

  // Every session says hello first: the server opens it, and a far end learns its socket. Under
  // --rate the hellos keep that pace too: thousands at once would overflow the relay's receive
  // queue while it opens the first sessions. --hello-rate paces them alone.
  std::uint64_t hellos = 0;
  const std::int64_t hello_start = now_ns();
  const double hello_rate = options.hello_rate > 0 ? options.hello_rate : options.rate;
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    if (hello_rate > 0) {
      const auto due =
          hello_start + static_cast<std::int64_t>(static_cast<double>(i) / hello_rate * 1e9);
      const std::int64_t wait = due - now_ns();
      if (wait > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(wait));
    }
    if (!sessions[i].fd) sessions[i].fd = open_session(options);
    hellos += send_hello(sessions[i], payloads, options.tcp) ? 1 : 0;
  }

  std::vector<Tally> tallies(threads);
  std::vector<std::thread> workers;
  const std::int64_t start = now_ns();
  if (options.hold > 0) {
    // Sessions opened and kept idle for `hold` seconds, then closed together.
    std::printf("clients opened=%zu hellos=%" PRIu64 "\n", sessions.size(), hellos);
    std::fflush(stdout);
    while (now_ns() - start < to_ns(options.hold)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    sessions.clear();
    std::printf("clients closed=%zu seconds=%.6f\n", options.sessions,
                static_cast<double>(now_ns() - start) / 1e9);
    return 0;
  }
  if (!options.receive) {
    const std::int64_t deadline = start + to_ns(options.seconds);
    for (unsigned t = 0; t < threads; ++t) {
      workers.emplace_back(send_share, shares[t], std::cref(options), std::cref(payloads), burst,
                           options.rate / threads, deadline, std::ref(tallies[t]));
    }
    for (auto& worker : workers) worker.join();
    const double seconds = static_cast<double>(now_ns() - start) / 1e9;
    std::uint64_t sent = hellos;
    for (const auto& tally : tallies) sent += tally.sent;
    std::printf("clients sessions=%zu sent=%" PRIu64 " seconds=%.6f rate_pps=%.0f\n",
                options.sessions, sent, seconds, static_cast<double>(sent) / seconds);
    return 0;
  }

  std::atomic<std::int64_t> last_anywhere{0};
  for (unsigned t = 0; t < threads; ++t) {
    workers.emplace_back(receive_share, shares[t], std::cref(options), std::cref(payloads),
                         std::ref(last_anywhere), start + to_ns(options.wait),
                         start + to_ns(options.seconds), std::ref(tallies[t]));
  }
  for (auto& worker : workers) worker.join();
  Tally total;
  std::size_t heard = 0;
  for (const auto& session : sessions) heard += session.heard ? 1 : 0;
  for (const auto& tally : tallies) {
    total.received += tally.received;
    total.bytes += tally.bytes;
    total.bad += tally.bad;
    if (tally.first != 0 && (total.first == 0 || tally.first < total.first))
      total.first = tally.first;
    total.last = std::max(total.last, tally.last);
  }
  const double seconds = static_cast<double>(total.last - total.first) / 1e9;
  std::uint64_t dropped = 0;
  if (!options.tcp) {
    for (const auto& session : sessions) dropped += socket_drops(session.fd.get());
  }
  std::printf("clients sessions=%zu heard=%zu received=%" PRIu64 " bytes=%" PRIu64
              " seconds=%.6f rate_pps=%.0f bad=%" PRIu64 " dropped=%" PRIu64 "\n",
              options.sessions, heard, total.received, total.bytes, seconds,
              seconds > 0 ? static_cast<double>(total.received) / seconds : 0.0, total.bad,
              dropped);
  std::fflush(stdout);
  if (total.received == 0) {
    std::fprintf(stderr, "error: no datagram arrived\n");
    return 1;
  }
  return 0;
}

}  // namespace quillon::bench
