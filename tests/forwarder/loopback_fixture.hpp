// Test helpers for the forwarder: a captured log, blocking loopback sockets with deadlines, a
// forwarder running on its own runtime thread, and a scope without CAP_NET_ADMIN.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <future>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "forwarder/udp2tcp.hpp"
#include "platform/log.hpp"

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

// ---------------------------------------------------------------------------------------------
// Captured log

struct LogLine {
  log::Level level;
  std::string target;
  std::string message;
};

class CapturingLogger final : public log::Logger {
 public:
  bool enabled(log::Level, std::string_view) const override { return true; }
  void log(const log::Record& record) override {
    std::lock_guard lock(mutex_);
    if (!throw_on_.empty() && record.message.starts_with(throw_on_)) {
      throw_on_.clear();
      throw std::runtime_error("injected failure");
    }
    lines_.push_back({record.level, std::string(record.target), std::string(record.message)});
  }
  // The next record whose message starts with `prefix` throws instead of being kept: a failure
  // injected at that point of the code that logs it.
  void throw_once_on(std::string prefix) {
    std::lock_guard lock(mutex_);
    throw_on_ = std::move(prefix);
  }
  void flush() override {}

  std::vector<LogLine> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::vector<std::string> messages(log::Level level) const {
    std::vector<std::string> out;
    for (const auto& line : lines()) {
      if (line.level == level) out.push_back(line.message);
    }
    return out;
  }
  bool contains(std::string_view message) const {
    for (const auto& line : lines()) {
      if (line.message == message) return true;
    }
    return false;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
    throw_on_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<LogLine> lines_;
  std::string throw_on_;
};

// The process's logger: registered on first use (registration is once per process) at the
// given maximum level, and emptied.
inline CapturingLogger& capture_log(log::Level max_level) {
  static CapturingLogger logger;
  static const bool registered = log::set_logger(logger);
  EXPECT_TRUE(registered) << "another logger was registered first";
  log::set_max_level(max_level);
  logger.clear();
  return logger;
}

// ---------------------------------------------------------------------------------------------
// Blocking loopback sockets; every wait is bounded.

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
  TcpServer() : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const int one = 1;
    ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const auto a = loopback(0);
    ::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a);
    ::listen(listener_.get(), 4);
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

// ---------------------------------------------------------------------------------------------
// A forwarder created on the calling thread and run on a thread of its own.

class ForwarderRun {
 public:
  using RunResult = std::expected<void, forwarder::Udp2TcpError>;

  ForwarderRun(asio::ip::tcp::endpoint server, forwarder::TcpSocketOptions options,
               std::uint16_t listen_port = 0) {
    std::optional<std::expected<forwarder::Udp2TcpForwarder, forwarder::Udp2TcpError>> created;
    asio::co_spawn(
        io_,
        create_into(&created, {asio::ip::address_v4::loopback(), listen_port}, server, options),
        asio::detached);
    io_.run();
    io_.restart();
    if (!created || !*created) {
      ADD_FAILURE() << "creation failed: "
                    << (created ? created->error().chained_text() : "exception");
      return;
    }
    port_ = (*created)->local_udp_address()->port();
    asio::co_spawn(io_, run_into(std::move(**created), &promise_),
                   asio::bind_cancellation_slot(cancel_.slot(), asio::detached));
    result_ = promise_.get_future().share();
    thread_ = std::thread([this] { io_.run(); });
  }

  ~ForwarderRun() {
    if (!thread_.joinable()) return;
    if (result_.wait_for(0s) != std::future_status::ready) {
      asio::post(io_, [this] { cancel_.emit(asio::cancellation_type::terminal); });
      if (result_.wait_for(5s) != std::future_status::ready) {
        ADD_FAILURE() << "the forwarder did not end when cancelled";
        io_.stop();
      }
    }
    thread_.join();
  }

  std::uint16_t port() const { return port_; }

  // The result of the forwarder's run, or nothing while it is still running after `timeout`.
  std::optional<RunResult> wait(std::chrono::milliseconds timeout = 5s) {
    if (result_.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    try {
      return result_.get();
    } catch (...) {
      ADD_FAILURE() << "the forwarder's run threw";
      return std::nullopt;
    }
  }

 private:
  static asio::awaitable<void> create_into(
      std::optional<std::expected<forwarder::Udp2TcpForwarder, forwarder::Udp2TcpError>>* out,
      asio::ip::udp::endpoint listen, asio::ip::tcp::endpoint server,
      forwarder::TcpSocketOptions options) {
    out->emplace(co_await forwarder::Udp2TcpForwarder::create(
        listen, server, options, forwarder::ForwardBuffers::allocate().value()));
  }

  static asio::awaitable<void> run_into(forwarder::Udp2TcpForwarder forwarder,
                                        std::promise<RunResult>* promise) {
    try {
      promise->set_value(co_await std::move(forwarder).run());
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  }

  asio::io_context io_{1};
  asio::cancellation_signal cancel_;
  std::promise<RunResult> promise_;
  std::shared_future<RunResult> result_;
  std::thread thread_;
  std::uint16_t port_ = 0;
};

// Options as the obfuscator sets them: nothing but no-delay.
inline forwarder::TcpSocketOptions plain_options() {
  forwarder::TcpSocketOptions options;
  options.no_delay = true;
  return options;
}

// ---------------------------------------------------------------------------------------------
// The capabilities that allow setting a firewall mark: CAP_NET_ADMIN, and since Linux 5.17
// also CAP_NET_RAW.

// Takes CAP_NET_ADMIN and CAP_NET_RAW out of the calling thread's effective set for its
// lifetime (they stay permitted, so the destructor puts them back). Without them a mark is
// refused with EPERM.
class WithoutMarkCapabilities {
 public:
  static constexpr std::uint32_t MASK = (1u << CAP_NET_ADMIN) | (1u << CAP_NET_RAW);

  WithoutMarkCapabilities() {
    if (!get(data_)) return;
    if ((data_[0].effective & MASK) == 0) return;
    auto reduced = data_;
    reduced[0].effective &= ~MASK;
    dropped_ = set(reduced);
  }
  ~WithoutMarkCapabilities() {
    if (dropped_) set(data_);
  }
  WithoutMarkCapabilities(const WithoutMarkCapabilities&) = delete;
  WithoutMarkCapabilities& operator=(const WithoutMarkCapabilities&) = delete;

 private:
  using Data = std::array<__user_cap_data_struct, 2>;
  static bool get(Data& data) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return ::syscall(SYS_capget, &header, data.data()) == 0;
  }
  static bool set(const Data& data) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return ::syscall(SYS_capset, &header, data.data()) == 0;
  }
  Data data_{};
  bool dropped_ = false;
};

}  // namespace quillon::test
