// sink: counts what arrives. The rate is taken between the first and the last arrival.
#include <poll.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <vector>

#include "common/relay_args.hpp"
#include "load/load.hpp"

namespace quillon::bench {

int run_sink(const SinkOptions& options) {
  Fd socket = open_load_socket(options.bind);
  if (options.coalesce && !enable_coalescing(socket.get())) {
    std::fprintf(stderr, "warning: the system refuses UDP_GRO; receiving plain datagrams\n");
  }
  print_listening(*local_address(socket.get()));

  // The hello lets the relay and the sender behind it learn where this end is.
  std::vector<std::uint8_t> hello(64);
  fill_datagram(options.hello_content, hello, 0, 0);
  constexpr std::int64_t HELLO_PERIOD = 200'000'000;
  std::int64_t next_hello = 0;

  DatagramBatch batch(BATCH, MAX_DATAGRAM);
  const std::int64_t start = now_ns();
  const auto to_ns = [](double seconds) { return static_cast<std::int64_t>(seconds * 1e9); };
  const std::int64_t deadline = start + to_ns(options.seconds);
  const std::int64_t first_deadline = std::min(deadline, start + to_ns(options.wait));

  std::uint64_t received = 0;
  std::uint64_t bytes = 0;
  std::uint64_t bad = 0;
  std::int64_t first = 0;
  std::int64_t last = 0;
  while (options.count == 0 || received < options.count) {
    const std::int64_t now = now_ns();
    std::int64_t until = 0;
    if (received == 0) {
      if (now >= first_deadline) break;
      until = first_deadline;
      if (options.hello) {
        if (now >= next_hello) {
          ::sendto(socket.get(), hello.data(), hello.size(), 0, options.hello->get(),
                   options.hello->length);
          next_hello = now + HELLO_PERIOD;
        }
        until = std::min(until, next_hello);
      }
    } else {
      until = std::min(deadline, last + to_ns(options.idle));
      if (now >= until) break;
    }
    const int timeout_ms = static_cast<int>(std::max<std::int64_t>(until - now, 0) / 1'000'000) + 1;
    if (!wait_ready(socket.get(), POLLIN, timeout_ms)) continue;
    for (;;) {
      batch.reset_for_receive();
      const int n = ::recvmmsg(socket.get(), batch.messages(), BATCH, MSG_DONTWAIT, nullptr);
      if (n <= 0) break;
      last = now_ns();
      if (received == 0) first = last;
      for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
        // A coalesced message holds a run: datagrams of the segment size, the last maybe shorter.
        const std::size_t length = batch.length(i);
        const std::size_t segment = coalesced_segment(batch.message(i).msg_hdr);
        const std::size_t step =
            segment == 0 || length <= segment ? std::max<std::size_t>(length, 1) : segment;
        for (std::size_t at = 0; at < std::max<std::size_t>(length, 1); at += step) {
          const std::size_t size = std::min(step, length - at);
          if (options.check && !check_datagram(*options.check, {batch.payload(i) + at, size})) {
            ++bad;
          }
          ++received;
        }
        bytes += length;
      }
      if (n < static_cast<int>(BATCH)) break;
      if (options.count != 0 && received >= options.count) break;
    }
  }

  const double seconds = static_cast<double>(last - first) / 1e9;
  const double rate = seconds > 0 ? static_cast<double>(received) / seconds : 0.0;
  std::printf("sink received=%" PRIu64 " bytes=%" PRIu64
              " seconds=%.6f rate_pps=%.0f rate_mbps=%.1f bad=%" PRIu64 "\n",
              received, bytes, seconds, rate,
              seconds > 0 ? static_cast<double>(bytes) * 8 / seconds / 1e6 : 0.0, bad);
  std::fflush(stdout);
  if (received == 0) {
    std::fprintf(stderr, "error: no datagram arrived\n");
    return 1;
  }
  return 0;
}

}  // namespace quillon::bench
