// SPDX-License-Identifier: MIT
// echo: answers every datagram to its sender, batch by batch.
#include <poll.h>

#include <cinttypes>
#include <cstdio>

#include "load/load.hpp"

namespace quillon::bench {

// Receives up to BATCH datagrams at a time and sends them back from the same buffers until the
// count or deadline is reached.
int run_echo(const EchoOptions& options) {
  Fd socket = open_load_socket(options.bind);
  print_listening(*local_address(socket.get()));

  DatagramBatch batch(BATCH, MAX_DATAGRAM);
  const std::int64_t deadline = now_ns() + static_cast<std::int64_t>(options.seconds * 1e9);
  std::uint64_t answered = 0;
  while ((options.count == 0 || answered < options.count) && now_ns() < deadline) {
    // The 200 ms limit lets the loop recheck the deadline while nothing arrives.
    if (!wait_ready(socket.get(), POLLIN, 200)) continue;
    batch.reset_for_receive();
    const int n = ::recvmmsg(socket.get(), batch.messages(), BATCH, MSG_DONTWAIT, nullptr);
    if (n <= 0) continue;
    for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) batch.set_reply(i);
    // The count is checked only between batches: with `count` 100 and full batches of 64, 128 are
    // answered.
    answered += send_all(socket.get(), batch.messages(), static_cast<std::size_t>(n), 200);
  }
  std::printf("echo answered=%" PRIu64 "\n", answered);
  return 0;
}

}  // namespace quillon::bench
