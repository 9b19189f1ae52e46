// SPDX-License-Identifier: MIT
// pingpong: one datagram in flight; each round trip is timed from the send to the matching
// reply (same sequence number and length). A reply that does not come within the timeout counts
// as lost and the next round trip starts.
#include <poll.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <vector>

#include "common/relay_args.hpp"
#include "load/load.hpp"

namespace quillon::bench {
namespace {

// Takes the sample at the truncated index, without interpolation, and converts nanoseconds to
// microseconds. With 100 samples, 0.99 gives 98.01 and so index 98, and 0.5 gives 49.5 and so
// index 49. The input must be in ascending order and not empty, since size() - 1 would wrap
// around.
double percentile_us(const std::vector<std::int64_t>& sorted, double fraction) {
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(sorted.size() - 1));
  return static_cast<double>(sorted[index]) / 1000.0;
}

}  // namespace

int run_pingpong(const PingpongOptions& options) {
  Fd socket = open_load_socket(options.bind);
  // Connecting lets send and recv work without addresses, and the system then delivers only
  // datagrams from this peer.
  if (auto connected = connect_to(socket.get(), options.to); !connected) {
    die("connect " + format_address(options.to) + ": " + error_text(connected.error()));
  }

  std::vector<std::uint8_t> request(options.size);
  std::vector<std::uint8_t> reply(MAX_DATAGRAM);
  fill_datagram(options.content, request, 0, 0);
  std::vector<std::int64_t> rtts;
  // Reserved up front so that storing a sample does not reallocate between round trips.
  rtts.reserve(options.count);

  const auto timeout_ns = static_cast<std::int64_t>(options.timeout * 1e9);
  const std::int64_t deadline = now_ns() + static_cast<std::int64_t>(options.seconds * 1e9);
  std::uint64_t sent = 0;
  std::uint64_t lost = 0;
  // Warmup and measured trips share one sequence: with warmup 10 and count 100, seq 0 to 9 go
  // uncounted and 10 to 109 are measured.
  const std::uint64_t total = options.warmup + options.count;
  for (std::uint64_t seq = 0; seq < total && now_ns() < deadline; ++seq) {
    restamp_datagram(options.content, request, seq, 0);
    const std::int64_t sent_at = now_ns();
    // Counted before the send, so a failed send adds to both sent and lost, and sent stays equal
    // to received plus lost.
    if (seq >= options.warmup) ++sent;
    if (::send(socket.get(), request.data(), request.size(), 0) < 0) {
      if (seq >= options.warmup) ++lost;
      continue;
    }
    bool answered = false;
    for (;;) {
      // Recomputed from the send time on each pass, so stale replies cannot extend the timeout.
      const std::int64_t left = sent_at + timeout_ns - now_ns();
      if (left <= 0) break;
      // The division truncates, so one is added: 400,000 ns left becomes a wait of 1 ms, not a
      // busy loop of zero waits.
      if (!wait_ready(socket.get(), POLLIN, static_cast<int>(left / 1'000'000) + 1)) continue;
      const ssize_t n = ::recv(socket.get(), reply.data(), reply.size(), MSG_DONTWAIT);
      // Read before the reply is examined, to keep that work out of the round trip.
      const std::int64_t at = now_ns();
      if (n < 0) continue;
      const auto length = static_cast<std::size_t>(n);
      if (length != request.size() || read_seq({reply.data(), length}) != seq) continue;  // stale
      if (seq >= options.warmup) rtts.push_back(at - sent_at);
      answered = true;
      break;
    }
    if (!answered && seq >= options.warmup) ++lost;
  }

  std::sort(rtts.begin(), rtts.end());
  double sum = 0;
  for (const auto rtt : rtts) sum += static_cast<double>(rtt);
  // Guards the percentiles and the mean against an empty vector; the result line is still printed,
  // with zeros.
  const bool any = !rtts.empty();
  std::printf("pingpong sent=%" PRIu64 " received=%zu lost=%" PRIu64
              " min_us=%.1f p50_us=%.1f p99_us=%.1f p999_us=%.1f max_us=%.1f mean_us=%.1f\n",
              sent, rtts.size(), lost, any ? percentile_us(rtts, 0) : 0.0,
              any ? percentile_us(rtts, 0.5) : 0.0, any ? percentile_us(rtts, 0.99) : 0.0,
              any ? percentile_us(rtts, 0.999) : 0.0, any ? percentile_us(rtts, 1.0) : 0.0,
              any ? sum / static_cast<double>(rtts.size()) / 1000.0 : 0.0);
  std::fflush(stdout);
  if (!any) {
    std::fprintf(stderr, "error: no reply arrived\n");
    return 1;
  }
  return 0;
}

}  // namespace quillon::bench
