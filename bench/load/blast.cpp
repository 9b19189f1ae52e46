// SPDX-License-Identifier: MIT
// blast: `count` datagrams of `size` bytes to one address, or in turn to each of the senders it
// learned, from `threads` senders, each sending batches with sendmmsg as fast as it can or at its
// share of `rate`.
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

// `destinations`: where the thread's datagrams go in turn, empty when its socket is connected.
void send_share(int fd, const BlastOptions& options, unsigned index,
                std::vector<SocketAddress> destinations, std::int64_t deadline_ns,
                SenderResult& result) {
  const unsigned threads = options.threads;
  const std::uint64_t share = options.count / threads + (index < options.count % threads ? 1 : 0);
  const double rate = options.rate / threads;
  // Unpaced and segmented, a batch is BATCH runs of as many datagrams as one run holds; a run
  // has one destination, so datagrams dealt out to several go unsegmented.
  const std::size_t per_run =
      options.segment && rate <= 0 && destinations.empty()
          ? std::clamp<std::size_t>(MAX_RUN_BYTES / options.size, 1, MAX_SEGMENTS)
          : 1;
  // Under a rate, a batch holds about a millisecond of datagrams.
  const std::size_t batch_size =
      rate > 0 ? std::clamp<std::size_t>(static_cast<std::size_t>(rate / 1000), 1, BATCH)
               : BATCH * per_run;

  DatagramBatch batch(batch_size, options.size);
  std::uint64_t random_state = 0x9e3779b97f4a7c15ULL + index;
  std::uint64_t seq = index;
  std::size_t next_destination = 0;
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
      if (!destinations.empty()) {
        batch.set_send(i, options.size, &destinations[next_destination]);
        next_destination = (next_destination + 1) % destinations.size();
      }
    }
    sent += runs ? runs->send(fd, n) : send_all(fd, batch.messages(), n, 200);
  }
  result.sent = sent;
}

}  // namespace

Fd open_load_socket(const SocketAddress& bind, bool reuse_address) {
  auto socket = open_socket(bind.family(), SOCK_DGRAM, false);
  if (!socket) die("socket: " + error_text(socket.error()));
  const int one = 1;
  if (reuse_address) ::setsockopt(socket->get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  enlarge_buffers(socket->get(), LOAD_SOCKET_BUFFER);
  if (auto bound = bind_to(socket->get(), bind); !bound) {
    die("bind " + format_address(bind) + ": " + error_text(bound.error()));
  }
  return std::move(*socket);
}

namespace {

// Each sender has a socket of its own, all bound to the same address with SO_REUSEPORT: the
// receiver sees one sender address (the relays accept only their server's, and a server's
// session sockets only WireGuard's), and the senders do not contend for one socket. Connected
// to `to` when there is one destination.
Fd open_sender_socket(const SocketAddress& bind, const SocketAddress* to, bool reuse_address) {
  auto socket = open_socket(bind.family(), SOCK_DGRAM, false);
  if (!socket) die("socket: " + error_text(socket.error()));
  const int one = 1;
  ::setsockopt(socket->get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  if (reuse_address) ::setsockopt(socket->get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  enlarge_buffers(socket->get(), LOAD_SOCKET_BUFFER);
  if (auto bound = bind_to(socket->get(), bind); !bound) {
    die("bind " + format_address(bind) + ": " + error_text(bound.error()));
  }
  if (to != nullptr) {
    if (auto connected = connect_to(socket->get(), *to); !connected) {
      die("connect " + format_address(*to) + ": " + error_text(connected.error()));
    }
  }
  return std::move(*socket);
}

// Waits for datagrams on `fd` until `count` distinct senders have sent one (their addresses),
// or, with count 0, for one datagram; dies when the wait ends first.
std::vector<SocketAddress> await_senders(int fd, std::size_t count, double wait) {
  std::vector<SocketAddress> senders;
  const std::int64_t deadline = now_ns() + static_cast<std::int64_t>(wait * 1e9);
  bool any = false;
  std::vector<std::uint8_t> datagram(MAX_DATAGRAM);
  while (count == 0 ? !any : senders.size() < count) {
    const auto left = (deadline - now_ns()) / 1'000'000;
    if (left <= 0 || !wait_ready(fd, POLLIN, static_cast<int>(left))) {
      die("datagrams from " + std::to_string(senders.size()) + " of " +
          std::to_string(std::max<std::size_t>(count, 1)) + " senders within the wait");
    }
    SocketAddress from;
    from.length = sizeof from.storage;
    if (::recvfrom(fd, datagram.data(), datagram.size(), 0, from.get(), &from.length) < 0) {
      continue;
    }
    any = true;
    const bool known = std::any_of(senders.begin(), senders.end(), [&](const SocketAddress& s) {
      return same_address(s.get(), from.get());
    });
    if (!known) senders.push_back(from);
  }
  return senders;
}

}  // namespace

int run_blast(const BlastOptions& options) {
  // The first socket is bound before the destination is known, to learn it in `--learn` mode.
  Fd first = open_sender_socket(options.bind, nullptr, options.reuse_address);
  const SocketAddress bound_at = *local_address(first.get());
  print_listening(bound_at);

  std::vector<SocketAddress> destinations;
  if (options.to) {
    if (options.after_hello) await_senders(first.get(), 0, options.wait);
    destinations = {*options.to};
  } else {
    destinations = await_senders(first.get(), options.sessions, options.wait);
  }
  const bool connected = destinations.size() == 1;
  if (connected) {
    if (auto made = connect_to(first.get(), destinations[0]); !made) {
      die("connect " + format_address(destinations[0]) + ": " + error_text(made.error()));
    }
  }
  std::vector<Fd> sockets;
  sockets.push_back(std::move(first));
  for (unsigned t = 1; t < options.threads; ++t) {
    sockets.push_back(open_sender_socket(bound_at, connected ? &destinations[0] : nullptr,
                                         options.reuse_address));
  }
  // Each thread sends to its share of the destinations.
  std::vector<std::vector<SocketAddress>> shares(options.threads);
  if (!connected) {
    for (std::size_t i = 0; i < destinations.size(); ++i) {
      shares[i % options.threads].push_back(destinations[i]);
    }
  }

  const std::int64_t start = now_ns();
  const std::int64_t deadline = start + static_cast<std::int64_t>(options.seconds * 1e9);
  std::vector<SenderResult> results(options.threads);
  std::vector<std::thread> senders;
  for (unsigned t = 0; t < options.threads; ++t) {
    if (!connected && shares[t].empty()) continue;
    senders.emplace_back(send_share, sockets[t].get(), std::cref(options), t, shares[t], deadline,
                         std::ref(results[t]));
  }
  for (auto& sender : senders) sender.join();
  const double seconds = static_cast<double>(now_ns() - start) / 1e9;

  std::uint64_t sent = 0;
  for (const auto& r : results) sent += r.sent;
  std::printf("blast sent=%" PRIu64 " bytes=%" PRIu64 " seconds=%.6f rate_pps=%.0f to=%s%s\n", sent,
              sent * options.size, seconds, seconds > 0 ? static_cast<double>(sent) / seconds : 0.0,
              format_address(destinations[0]).c_str(),
              destinations.size() > 1
                  ? (" and " + std::to_string(destinations.size() - 1) + " more").c_str()
                  : "");
  return 0;
}

}  // namespace quillon::bench
