// SPDX-License-Identifier: MIT
// sink: counts what arrives, on one socket or on several threads' sockets that share the port
// (SO_REUSEPORT). The rate is taken between the first and the last arrival; `dropped` is what
// the sink's own sockets lost to a full queue (a rate that the sink, not the sender, limited).
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <thread>
#include <vector>

#include "common/relay_args.hpp"
#include "load/load.hpp"

namespace quillon::bench {
namespace {

std::int64_t to_ns(double seconds) {
  return static_cast<std::int64_t>(seconds * 1e9);
}

struct Shared {
  const SinkOptions& options;
  std::int64_t first_deadline;
  std::int64_t deadline;
  std::atomic<std::uint64_t> received{0};
  std::atomic<std::int64_t> last{0};  // the latest arrival on any thread, 0 before the first
};

struct Counts {
  std::uint64_t received = 0;
  std::uint64_t bytes = 0;
  std::uint64_t bad = 0;
  std::int64_t first = 0;
};

void count_on(int fd, bool says_hello, Shared& shared, Counts& counts) {
  const SinkOptions& options = shared.options;
  // The hello lets the relay and the sender behind it learn where this end is.
  std::vector<std::uint8_t> hello(64);
  fill_datagram(options.hello_content, hello, 0, 0);
  constexpr std::int64_t HELLO_PERIOD = 200'000'000;
  std::int64_t next_hello = 0;

  DatagramBatch batch(BATCH, MAX_DATAGRAM);
  for (;;) {
    const std::int64_t now = now_ns();
    const std::int64_t last = shared.last.load(std::memory_order_relaxed);
    if (options.count != 0 && shared.received.load(std::memory_order_relaxed) >= options.count) {
      break;
    }
    std::int64_t until = 0;
    if (last == 0) {
      if (now >= shared.first_deadline) break;
      until = shared.first_deadline;
      if (says_hello && options.hello) {
        if (now >= next_hello) {
          ::sendto(fd, hello.data(), hello.size(), 0, options.hello->get(), options.hello->length);
          next_hello = now + HELLO_PERIOD;
        }
        until = std::min(until, next_hello);
      }
    } else {
      until = std::min(shared.deadline, last + to_ns(options.idle));
      if (now >= until) break;
    }
    // Short waits, so that the end found by another thread ends this one soon.
    const auto wait_ms =
        static_cast<int>(std::min<std::int64_t>(until - now, 20'000'000) / 1'000'000) + 1;
    if (!wait_ready(fd, POLLIN, wait_ms)) continue;
    for (;;) {
      batch.reset_for_receive();
      const int n = ::recvmmsg(fd, batch.messages(), BATCH, MSG_DONTWAIT, nullptr);
      if (n <= 0) break;
      const std::int64_t at = now_ns();
      if (counts.first == 0) counts.first = at;
      shared.last.store(at, std::memory_order_relaxed);
      std::uint64_t datagrams = 0;
      for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
        // A coalesced message holds a run: datagrams of the segment size, the last maybe shorter.
        const std::size_t length = batch.length(i);
        const std::size_t segment = coalesced_segment(batch.message(i).msg_hdr);
        const std::size_t step =
            segment == 0 || length <= segment ? std::max<std::size_t>(length, 1) : segment;
        for (std::size_t offset = 0; offset < std::max<std::size_t>(length, 1); offset += step) {
          const std::size_t size = std::min(step, length - offset);
          if (options.check && !check_datagram(*options.check, {batch.payload(i) + offset, size})) {
            ++counts.bad;
          }
          ++datagrams;
        }
        counts.bytes += length;
      }
      counts.received += datagrams;
      const auto total =
          shared.received.fetch_add(datagrams, std::memory_order_relaxed) + datagrams;
      if (n < static_cast<int>(BATCH)) break;
      if (options.count != 0 && total >= options.count) break;
    }
  }
}

}  // namespace

int run_sink(const SinkOptions& options) {
  std::vector<Fd> sockets;
  if (options.threads <= 1) {
    sockets.push_back(open_load_socket(options.bind, options.reuse_address));
  } else {
    // Every socket of the port joins it before anything can arrive: the first one fixes the
    // port (the system's choice for port 0), the others bind to it.
    SocketAddress at = options.bind;
    const int one = 1;
    for (unsigned t = 0; t < options.threads; ++t) {
      auto socket = open_socket(at.family(), SOCK_DGRAM, false);
      if (!socket) die("socket: " + error_text(socket.error()));
      ::setsockopt(socket->get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
      if (options.reuse_address) {
        ::setsockopt(socket->get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      }
      enlarge_buffers(socket->get(), LOAD_SOCKET_BUFFER);
      if (auto bound = bind_to(socket->get(), at); !bound) {
        die("bind " + format_address(at) + ": " + error_text(bound.error()));
      }
      if (t == 0) at = *local_address(socket->get());
      sockets.push_back(std::move(*socket));
    }
  }
  for (const auto& socket : sockets) {
    if (options.coalesce && !enable_coalescing(socket.get())) {
      std::fprintf(stderr, "warning: the system refuses UDP_GRO; receiving plain datagrams\n");
      break;
    }
  }
  print_listening(*local_address(sockets[0].get()));

  const std::int64_t start = now_ns();
  Shared shared{options, std::min(start + to_ns(options.seconds), start + to_ns(options.wait)),
                start + to_ns(options.seconds)};
  std::vector<Counts> counts(sockets.size());
  std::vector<std::thread> threads;
  for (std::size_t t = 1; t < sockets.size(); ++t) {
    threads.emplace_back(count_on, sockets[t].get(), false, std::ref(shared), std::ref(counts[t]));
  }
  count_on(sockets[0].get(), true, shared, counts[0]);
  for (auto& thread : threads) thread.join();

  Counts total;
  for (const auto& c : counts) {
    total.received += c.received;
    total.bytes += c.bytes;
    total.bad += c.bad;
    if (c.first != 0 && (total.first == 0 || c.first < total.first)) total.first = c.first;
  }
  const std::int64_t last = shared.last.load();
  const double seconds = static_cast<double>(last - total.first) / 1e9;
  const double rate = seconds > 0 ? static_cast<double>(total.received) / seconds : 0.0;
  std::uint64_t dropped = 0;
  for (const auto& socket : sockets) dropped += socket_drops(socket.get());
  std::printf("sink received=%" PRIu64 " bytes=%" PRIu64
              " seconds=%.6f rate_pps=%.0f rate_mbps=%.1f bad=%" PRIu64 " dropped=%" PRIu64 "\n",
              total.received, total.bytes, seconds, rate,
              seconds > 0 ? static_cast<double>(total.bytes) * 8 / seconds / 1e6 : 0.0, total.bad,
              dropped);
  std::fflush(stdout);
  if (total.received == 0) {
    std::fprintf(stderr, "error: no datagram arrived\n");
    return 1;
  }
  return 0;
}

}  // namespace quillon::bench
