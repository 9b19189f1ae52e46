// blast: `count` datagrams of `size` bytes to one address from `threads` senders, each sending
// batches with sendmmsg as fast as it can or at its share of `rate`.
#include <netinet/udp.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "common/relay_args.hpp"
#include "load/load.hpp"

namespace quillon::bench {
namespace {

struct SenderResult {
  std::uint64_t sent = 0;
};

// xorshift: the random byte 1 of the LWO v1 disguise.
std::uint8_t next_random(std::uint64_t& state) {
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return static_cast<std::uint8_t>(state);
}

// The messages of a segmented send: runs of `per_run` consecutive datagrams of `batch` (their
// payloads lie back to back), one message and one iovec each, with a UDP_SEGMENT control message.
class SegmentedRuns {
 public:
  SegmentedRuns(DatagramBatch& batch, std::size_t count, std::size_t size, std::size_t per_run)
      : size_(size), per_run_(per_run) {
    const std::size_t runs = (count + per_run - 1) / per_run;
    iovecs_.resize(runs);
    controls_.resize(runs);
    messages_.resize(runs);
    for (std::size_t r = 0; r < runs; ++r) {
      iovecs_[r].iov_base = batch.payload(r * per_run);
      auto& header = messages_[r].msg_hdr;
      header.msg_iov = &iovecs_[r];
      header.msg_iovlen = 1;
      segment_message(header, controls_[r], size);
    }
  }

  // Sends the first `count` datagrams; returns how many the system accepted.
  std::size_t send(int fd, std::size_t count) {
    const std::size_t runs = (count + per_run_ - 1) / per_run_;
    for (std::size_t r = 0; r < runs; ++r) {
      iovecs_[r].iov_len = std::min(per_run_, count - r * per_run_) * size_;
    }
    return std::min(count, send_all(fd, messages_.data(), runs, 200) * per_run_);
  }

 private:
  std::size_t size_;
  std::size_t per_run_;
  std::vector<iovec> iovecs_;
  std::vector<SegmentControl> controls_;
  std::vector<mmsghdr> messages_;
};

void send_share(int fd, const BlastOptions& options, unsigned index, std::int64_t deadline_ns,
                SenderResult& result) {
  const unsigned threads = options.threads;
  const std::uint64_t share = options.count / threads + (index < options.count % threads ? 1 : 0);
  const double rate = options.rate / threads;
  // Unpaced and segmented, a batch is BATCH runs of as many datagrams as one run holds.
  const std::size_t per_run =
      options.segment && rate <= 0
          ? std::clamp<std::size_t>(MAX_RUN_BYTES / options.size, 1, MAX_SEGMENTS)
          : 1;
  // Under a rate, a batch holds about a millisecond of datagrams.
  const std::size_t batch_size =
      rate > 0 ? std::clamp<std::size_t>(static_cast<std::size_t>(rate / 1000), 1, BATCH)
               : BATCH * per_run;

  DatagramBatch batch(batch_size, options.size);
  std::uint64_t random_state = 0x9e3779b97f4a7c15ULL + index;
  std::uint64_t seq = index;
  for (std::size_t i = 0; i < batch_size; ++i) {
    fill_datagram(options.content, {batch.payload(i), options.size}, seq,
                  next_random(random_state));
    batch.set_send(i, options.size, nullptr);
  }
  std::optional<SegmentedRuns> runs;
  if (per_run > 1) runs.emplace(batch, batch_size, options.size, per_run);

  const std::int64_t start = now_ns();
  std::uint64_t sent = 0;
  while (sent < share && now_ns() < deadline_ns) {
    if (rate > 0) {
      const auto due = start + static_cast<std::int64_t>(static_cast<double>(sent) / rate * 1e9);
      const std::int64_t wait = due - now_ns();
      if (wait > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(wait));
    }
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(batch_size, share - sent));
    for (std::size_t i = 0; i < n; ++i) {
      restamp_datagram(options.content, {batch.payload(i), options.size}, seq,
                       next_random(random_state));
      seq += threads;
    }
    sent += runs ? runs->send(fd, n) : send_all(fd, batch.messages(), n, 200);
  }
  result.sent = sent;
}

}  // namespace

Fd open_load_socket(const SocketAddress& bind) {
  auto socket = open_socket(bind.family(), SOCK_DGRAM, false);
  if (!socket) die("socket: " + error_text(socket.error()));
  enlarge_buffers(socket->get(), LOAD_SOCKET_BUFFER);
  if (auto bound = bind_to(socket->get(), bind); !bound) {
    die("bind " + format_address(bind) + ": " + error_text(bound.error()));
  }
  return std::move(*socket);
}

// Each sender has a socket of its own, all bound to the same address with SO_REUSEPORT and
// connected to the same destination: the receiver sees one sender address (the relays accept
// only their server's), and the senders do not contend for one socket.
Fd open_sender_socket(const SocketAddress& bind, const SocketAddress& to) {
  auto socket = open_socket(bind.family(), SOCK_DGRAM, false);
  if (!socket) die("socket: " + error_text(socket.error()));
  const int one = 1;
  ::setsockopt(socket->get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  enlarge_buffers(socket->get(), LOAD_SOCKET_BUFFER);
  if (auto bound = bind_to(socket->get(), bind); !bound) {
    die("bind " + format_address(bind) + ": " + error_text(bound.error()));
  }
  if (auto connected = connect_to(socket->get(), to); !connected) {
    die("connect " + format_address(to) + ": " + error_text(connected.error()));
  }
  return std::move(*socket);
}

int run_blast(const BlastOptions& options) {
  // The first socket is bound before the destination is known, to learn it in `--learn` mode.
  auto first = open_socket(options.bind.family(), SOCK_DGRAM, false);
  if (!first) die("socket: " + error_text(first.error()));
  const int one = 1;
  ::setsockopt(first->get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  enlarge_buffers(first->get(), LOAD_SOCKET_BUFFER);
  if (auto bound = bind_to(first->get(), options.bind); !bound) {
    die("bind " + format_address(options.bind) + ": " + error_text(bound.error()));
  }
  const SocketAddress bound_at = *local_address(first->get());
  print_listening(bound_at);

  SocketAddress to;
  if (options.to) {
    to = *options.to;
  } else {
    if (!wait_ready(first->get(), POLLIN, static_cast<int>(options.wait * 1000))) {
      die("no datagram to learn the destination from");
    }
    std::uint8_t byte = 0;
    to.length = sizeof to.storage;
    if (::recvfrom(first->get(), &byte, 1, 0, to.get(), &to.length) < 0) {
      die("recvfrom: " + error_text(last_error()));
    }
  }
  if (auto connected = connect_to(first->get(), to); !connected) {
    die("connect " + format_address(to) + ": " + error_text(connected.error()));
  }
  std::vector<Fd> sockets;
  sockets.push_back(std::move(*first));
  for (unsigned t = 1; t < options.threads; ++t)
    sockets.push_back(open_sender_socket(bound_at, to));

  const std::int64_t start = now_ns();
  const std::int64_t deadline = start + static_cast<std::int64_t>(options.seconds * 1e9);
  std::vector<SenderResult> results(options.threads);
  std::vector<std::thread> senders;
  for (unsigned t = 0; t < options.threads; ++t) {
    senders.emplace_back(send_share, sockets[t].get(), std::cref(options), t, deadline,
                         std::ref(results[t]));
  }
  for (auto& sender : senders) sender.join();
  const double seconds = static_cast<double>(now_ns() - start) / 1e9;

  std::uint64_t sent = 0;
  for (const auto& r : results) sent += r.sent;
  std::printf("blast sent=%" PRIu64 " bytes=%" PRIu64 " seconds=%.6f rate_pps=%.0f to=%s\n", sent,
              sent * options.size, seconds, seconds > 0 ? static_cast<double>(sent) / seconds : 0.0,
              format_address(to).c_str());
  return 0;
}

}  // namespace quillon::bench
