// SPDX-License-Identifier: MIT
// Reference UDP relay, the yardstick of the LWO relay: the same shape (a local socket on
// 127.0.0.1, a server socket toward the server address, answers to the last local sender, only
// the server's datagrams accepted) on one thread with epoll, draining each socket with recvmmsg
// and sending with sendmmsg in batches of 64. The stand-in transform XORs the first 16 bytes of
// every datagram, about what an LWO transform touches. The relaying sockets keep the system's
// default buffer sizes.
#include <sys/epoll.h>

#include <CLI/CLI.hpp>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

#include "common/net.hpp"
#include "common/relay_args.hpp"

namespace quillon::bench {
namespace {

constexpr std::array<std::uint8_t, 16> STAND_IN_KEY{0x5a, 0x13, 0xc7, 0x2e, 0x91, 0x04, 0xbb, 0x68,
                                                    0x3f, 0xd2, 0x7c, 0xe1, 0x46, 0x89, 0x20, 0xf5};

void stand_in_transform(std::uint8_t* datagram, std::size_t length) {
  const std::size_t n = length < STAND_IN_KEY.size() ? length : STAND_IN_KEY.size();
  for (std::size_t i = 0; i < n; ++i) datagram[i] ^= STAND_IN_KEY[i];
}

class Relay {
 public:
  Relay(Fd local, Fd server_socket, SocketAddress server)
      : local_(std::move(local)), server_socket_(std::move(server_socket)), server_(server) {}

  int run(std::int64_t deadline_ns) {
    Fd epoll(::epoll_create1(EPOLL_CLOEXEC));
    if (!epoll) die("epoll_create1: " + error_text(last_error()));
    for (const int fd : {local_.get(), server_socket_.get()}) {
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.fd = fd;
      ::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, fd, &event);
    }
    std::array<epoll_event, 2> ready{};
    while (now_ns() < deadline_ns) {
      const int n = ::epoll_wait(epoll.get(), ready.data(), ready.size(), 200);
      for (int i = 0; i < n; ++i) {
        if (ready[static_cast<std::size_t>(i)].data.fd == local_.get()) {
          outbound();
        } else {
          inbound();
        }
      }
    }
    return 0;
  }

 private:
  void outbound() {
    batch_.reset_for_receive();
    const int n = ::recvmmsg(local_.get(), batch_.messages(), BATCH, MSG_DONTWAIT, nullptr);
    if (n <= 0) return;
    const auto count = static_cast<std::size_t>(n);
    // The latest local sender gets the answers.
    const sockaddr* last = batch_.sender(count - 1);
    client_.emplace();
    client_->length = batch_.message(count - 1).msg_hdr.msg_namelen;
    std::memcpy(&client_->storage, last, client_->length);
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t length = batch_.length(i);
      stand_in_transform(batch_.payload(i), length);
      batch_.set_send(i, length, &server_);
    }
    send_all(server_socket_.get(), batch_.messages(), count);
  }

  void inbound() {
    batch_.reset_for_receive();
    const int n = ::recvmmsg(server_socket_.get(), batch_.messages(), BATCH, MSG_DONTWAIT, nullptr);
    if (n <= 0 || !client_) return;
    // Keep only the server's datagrams, moved to the front of the batch in order.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
      if (!same_address(batch_.sender(i), server_.get())) continue;
      const std::size_t length = batch_.length(i);
      if (kept != i) std::memcpy(batch_.payload(kept), batch_.payload(i), length);
      stand_in_transform(batch_.payload(kept), length);
      batch_.set_send(kept, length, &*client_);
      ++kept;
    }
    send_all(local_.get(), batch_.messages(), kept);
  }

  Fd local_;
  Fd server_socket_;
  SocketAddress server_;
  std::optional<SocketAddress> client_;
  // One batch serves both directions: each is received and sent before the other runs.
  DatagramBatch batch_{BATCH, MAX_DATAGRAM};
};

}  // namespace
}  // namespace quillon::bench

int main(int argc, char** argv) {
  using namespace quillon::bench;
  CLI::App app{"Reference UDP relay (recvmmsg/sendmmsg batches, XOR stand-in transform)"};
  RelayArgs args;
  add_relay_options(app, args);
  CLI11_PARSE(app, argc, argv);
  if (!finish_relay_args(args)) return 2;

  auto local = open_socket(AF_INET, SOCK_DGRAM, true);
  if (!local) die("socket: " + error_text(local.error()));
  auto local_at = make_address("127.0.0.1", args.listen_port);
  if (auto bound = bind_to(local->get(), *local_at); !bound) {
    die("bind: " + error_text(bound.error()));
  }
  auto server_socket = open_socket(args.server.family(), SOCK_DGRAM, true);
  if (!server_socket) die("socket: " + error_text(server_socket.error()));
  if (auto bound = bind_to(server_socket->get(), wildcard_address(args.server.family())); !bound) {
    die("bind: " + error_text(bound.error()));
  }
  const SocketAddress local_at_bound = *local_address(local->get());
  Relay relay(std::move(*local), std::move(*server_socket), args.server);
  print_listening(local_at_bound);
  return relay.run(now_ns() + static_cast<std::int64_t>(args.seconds * 1e9));
}
