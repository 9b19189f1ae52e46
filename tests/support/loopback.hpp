// SPDX-License-Identifier: MIT
// Blocking sockets on the loopback for tests, every wait bounded, and datagram contents: what
// stands in for the WireGuard client and the VPN server around the code under test.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/ip/tcp.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace quillon::test {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

inline Bytes bytes_of(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// Deterministic content for a datagram of `size` bytes, different for each `seed`.
inline Bytes pattern(std::size_t size, std::uint32_t seed) {
  Bytes out(size);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return out;
}

// The frame for `datagram`: big-endian length, then the bytes.
inline Bytes frame_of(const Bytes& datagram) {
  Bytes out{static_cast<std::uint8_t>(datagram.size() >> 8),
            static_cast<std::uint8_t>(datagram.size() & 0xFF)};
  out.insert(out.end(), datagram.begin(), datagram.end());
  return out;
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    reset();
    fd_ = std::exchange(other.fd_, -1);
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

inline sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

inline std::uint16_t local_port(int fd) {
  sockaddr_storage a{};
  socklen_t length = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
}

inline bool wait_readable(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

// A UDP socket bound to 127.0.0.1 at `port` (0: any).
inline Fd udp_socket(std::uint16_t port = 0) {
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const auto a = loopback(port);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return Fd();
  return fd;
}

inline void send_datagram(int fd, std::uint16_t port, std::span<const std::uint8_t> data) {
  const auto a = loopback(port);
  const ssize_t n =
      ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  ASSERT_EQ(n, static_cast<ssize_t>(data.size())) << std::strerror(errno);
}

// The next datagram, or nothing when none comes within `timeout`.
inline std::optional<Bytes> receive_datagram(int fd, std::chrono::milliseconds timeout) {
  if (!wait_readable(fd, timeout)) return std::nullopt;
  Bytes buffer(70000);
  const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
  if (n < 0) return std::nullopt;
  buffer.resize(static_cast<std::size_t>(n));
  return buffer;
}

// A TCP listener on 127.0.0.1 standing in for the server.
class TcpServer {
 public:
  // `backlog` 0 leaves room for one connection waiting to be accepted: the next one stays in
  // its handshake, its SYNs dropped, until that one is taken.
  explicit TcpServer(int backlog = 4)
      : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const int one = 1;
    ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const auto a = loopback(0);
    ::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a);
    ::listen(listener_.get(), backlog);
    port_ = local_port(listener_.get());
  }
  std::uint16_t port() const { return port_; }
  asio::ip::tcp::endpoint endpoint() const { return {asio::ip::address_v4::loopback(), port_}; }

  // The next connection, with TCP_NODELAY so that each write leaves as its own segment.
  Fd accept(std::chrono::milliseconds timeout = 5s) {
    if (!wait_readable(listener_.get(), timeout)) return Fd();
    Fd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    const int one = 1;
    ::setsockopt(connection.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return connection;
  }

 private:
  Fd listener_;
  std::uint16_t port_ = 0;
};

inline void write_bytes(int fd, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    ASSERT_GT(n, 0) << std::strerror(errno);
    data = data.subspan(static_cast<std::size_t>(n));
  }
}

// Exactly `count` bytes from the stream; fewer when the stream ends or `timeout` passes first.
inline Bytes read_bytes(int fd, std::size_t count, std::chrono::milliseconds timeout = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  Bytes out;
  std::uint8_t buffer[65536];
  while (out.size() < count) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms || !wait_readable(fd, left)) break;
    const ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, count - out.size()), 0);
    if (n <= 0) break;
    out.insert(out.end(), buffer, buffer + n);
  }
  return out;
}

// True when the peer has shut down its sending side (a read returns 0) within `timeout`.
inline bool sees_end_of_stream(int fd, std::chrono::milliseconds timeout = 5s) {
  if (!wait_readable(fd, timeout)) return false;
  std::uint8_t byte;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

// A TCP port on 127.0.0.1 where nothing listens: bound, so that nobody else takes it, but not
// listening, so that a connection attempt is refused.
class RefusingPort {
 public:
  RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const auto a = loopback(0);
    ::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a);
    port_ = local_port(fd_.get());
  }
  std::uint16_t port() const { return port_; }

 private:
  Fd fd_;
  std::uint16_t port_ = 0;
};

// Whether a UDP socket can be bound to 127.0.0.1:`port` (nobody holds it).
inline bool udp_port_free(std::uint16_t port) {
  return udp_socket(port).get() >= 0;
}

}  // namespace quillon::test
