// SPDX-License-Identifier: MIT
// Datagram-level end of the interop runs, one datagram in flight at a time.
//
//   e2e_datagrams echo LISTEN_ADDR:PORT [REPLY_TO_ADDR:PORT]
//       answers every datagram with its bytes inverted, always to REPLY_TO when it is given,
//       else to the datagram's sender;
//   e2e_datagrams exchange [--from ADDR:PORT] TO_ADDR:PORT COUNT [SIZE...]
//       sends COUNT datagrams (the sizes in turn) to TO, from FROM (default 127.0.0.1 and a port
//       the system chooses), each only after the answer to the one before, and checks that
//       every answer is the inverted datagram; prints the mean round trip. Exits 1 on the first
//       missing or wrong answer. Answers count from TO only; with FROM, from any port of TO's
//       address (udptunnel answers from a socket of its own).
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "peer_tool.hpp"

namespace {

namespace e2e = quillon::e2e;
using Clock = std::chrono::steady_clock;

constexpr int ANSWER_TIMEOUT_MS = 3000;

volatile std::sig_atomic_t stopping = 0;
void on_stop(int) {
  stopping = 1;
}

sockaddr_in to_sockaddr(const asio::ip::udp::endpoint& endpoint) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(endpoint.port());
  address.sin_addr.s_addr = htonl(endpoint.address().to_v4().to_uint());
  return address;
}

int bound_socket(const asio::ip::udp::endpoint& endpoint) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = to_sockaddr(endpoint);
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    fmt::print(stderr, "e2e_datagrams: bind: {}\n", std::strerror(errno));
    std::exit(1);
  }
  return fd;
}

void invert(std::uint8_t* bytes, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(~bytes[i]);
}

int echo(const asio::ip::udp::endpoint& listen,
         const std::optional<asio::ip::udp::endpoint>& reply_to) {
  // Without SA_RESTART: SIGTERM interrupts the receive, and the counter gets printed.
  struct sigaction action {};
  action.sa_handler = on_stop;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  const int fd = bound_socket(listen);
  fmt::print("listening on {}:{}\n", listen.address().to_string(), listen.port());
  std::fflush(stdout);
  std::vector<std::uint8_t> buffer(65535);
  unsigned long answered = 0;
  while (!stopping) {
    sockaddr_in destination{};
    socklen_t size = sizeof destination;
    const ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), 0,
                                 reinterpret_cast<sockaddr*>(&destination), &size);
    if (n < 0) continue;  // EINTR on stop; a refusal reported for an earlier answer
    if (reply_to) destination = to_sockaddr(*reply_to);
    invert(buffer.data(), static_cast<std::size_t>(n));
    if (::sendto(fd, buffer.data(), static_cast<std::size_t>(n), 0,
                 reinterpret_cast<const sockaddr*>(&destination), sizeof destination) == n) {
      ++answered;
    }
  }
  fmt::print(stderr, "echo: {} datagram(s) answered\n", answered);
  return 0;
}

int exchange(const asio::ip::udp::endpoint& from, const asio::ip::udp::endpoint& to,
             unsigned long count, const std::vector<std::size_t>& sizes) {
  const int fd = bound_socket(from);
  const sockaddr_in destination = to_sockaddr(to);
  // A connected socket takes datagrams from TO alone; otherwise the sender's address is checked
  // below.
  const bool any_port = from.port() != 0;
  if (!any_port &&
      ::connect(fd, reinterpret_cast<const sockaddr*>(&destination), sizeof destination) != 0) {
    fmt::print(stderr, "e2e_datagrams: connect: {}\n", std::strerror(errno));
    return 1;
  }
  std::vector<std::uint8_t> sent(65535);
  std::vector<std::uint8_t> answer(65536);
  Clock::duration total{};
  for (unsigned long i = 0; i < count; ++i) {
    const std::size_t size = sizes[i % sizes.size()];
    for (std::size_t k = 0; k < size; ++k) sent[k] = static_cast<std::uint8_t>(i * 7 + k);
    const auto start = Clock::now();
    if (::sendto(fd, sent.data(), size, 0, reinterpret_cast<const sockaddr*>(&destination),
                 sizeof destination) != static_cast<ssize_t>(size)) {
      fmt::print(stderr, "datagram {} ({} bytes): send: {}\n", i, size, std::strerror(errno));
      return 1;
    }
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, ANSWER_TIMEOUT_MS) != 1) {
      fmt::print(stderr, "datagram {} ({} bytes): no answer within {} ms\n", i, size,
                 ANSWER_TIMEOUT_MS);
      return 1;
    }
    sockaddr_in sender{};
    socklen_t sender_size = sizeof sender;
    const ssize_t n = ::recvfrom(fd, answer.data(), answer.size(), 0,
                                 reinterpret_cast<sockaddr*>(&sender), &sender_size);
    total += Clock::now() - start;
    if (n < 0) {
      fmt::print(stderr, "datagram {} ({} bytes): receive: {}\n", i, size, std::strerror(errno));
      return 1;
    }
    if (sender.sin_addr.s_addr != destination.sin_addr.s_addr) {
      fmt::print(stderr, "datagram {} ({} bytes): an answer from another address\n", i, size);
      return 1;
    }
    invert(answer.data(), static_cast<std::size_t>(n));
    if (static_cast<std::size_t>(n) != size || std::memcmp(answer.data(), sent.data(), size) != 0) {
      fmt::print(stderr, "datagram {} ({} bytes): wrong answer of {} bytes\n", i, size, n);
      return 1;
    }
  }
  const double mean_ms =
      std::chrono::duration<double, std::milli>(total).count() / static_cast<double>(count);
  fmt::print("exchanged {} datagram(s), mean round trip {:.3f} ms\n", count, mean_ms);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "echo" && (argc == 3 || argc == 4)) {
    const auto listen = e2e::parse_endpoint(argv[2]);
    const auto reply_to =
        argc == 4 ? e2e::parse_endpoint(argv[3]) : std::optional<asio::ip::udp::endpoint>();
    if (listen && (argc == 3 || reply_to)) return echo(*listen, reply_to);
  } else if (mode == "exchange") {
    int next = 2;
    std::optional<asio::ip::udp::endpoint> from =
        asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0);
    if (argc > 3 && std::string_view(argv[2]) == "--from") {
      from = e2e::parse_endpoint(argv[3]);
      next = 4;
    }
    if (argc >= next + 2 && from) {
      const auto to = e2e::parse_endpoint(argv[next]);
      const unsigned long count = std::strtoul(argv[next + 1], nullptr, 10);
      std::vector<std::size_t> sizes;
      for (int i = next + 2; i < argc; ++i) sizes.push_back(std::strtoul(argv[i], nullptr, 10));
      if (sizes.empty()) sizes = {1, 32, 92, 148, 200, 1000, 1420, 1472};
      bool sizes_ok = true;
      for (const auto s : sizes) sizes_ok = sizes_ok && s <= 65535;
      if (to && count > 0 && sizes_ok) return exchange(*from, *to, count, sizes);
    }
  }
  fmt::print(stderr,
             "usage: e2e_datagrams echo LISTEN_ADDR:PORT [REPLY_TO_ADDR:PORT]\n"
             "       e2e_datagrams exchange [--from ADDR:PORT] TO_ADDR:PORT COUNT [SIZE...]\n");
  return 2;
}
