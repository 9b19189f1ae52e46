// SPDX-License-Identifier: MIT
// Shared by the server tests: a server run in the test's own process, a stand-in for WireGuard,
// a random source whose bytes are known, and the server program started as a child.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>

#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "server/server.hpp"
#include "support/fixtures.hpp"
#include "support/log_capture.hpp"
#include "support/loopback.hpp"
#include "support/process.hpp"

namespace quillon {
inline void PrintTo(LwoVersion version, std::ostream* out) {
  *out << to_string(version);
}
}  // namespace quillon

namespace quillon::test::server_side {

using namespace std::chrono_literals;
using asio::ip::udp;

// Every random byte the server draws is 0x5A: a v1 marker is then 0xDA, and v2 pads each
// handshake with 0x5A + 1 = 91 bytes of 0x5A.
inline constexpr std::uint8_t RANDOM_BYTE = 0x5A;
inline std::expected<void, std::error_code> known_random(std::span<std::uint8_t> out) {
  for (auto& b : out) b = RANDOM_BYTE;
  return {};
}

// The server program's path, from QUILLON_SERVER_BINARY that CTest sets.
inline std::string server_program_path() {
  const char* path = std::getenv("QUILLON_SERVER_BINARY");
  if (path == nullptr) throw std::runtime_error("QUILLON_SERVER_BINARY is not set");
  return path;
}

inline udp::endpoint loopback_endpoint(std::uint16_t port) {
  return {asio::ip::address_v4::loopback(), port};
}

// A configuration on 127.0.0.1, port chosen by the system, forwarding to `forward_port`.
inline server::ServerConfig config_for(ObfuscationMethod method, std::uint16_t forward_port) {
  server::ServerConfig config;
  config.method = method;
  config.listen = {loopback_endpoint(0)};
  config.forward = loopback_endpoint(forward_port);
  config.threads = 2;
  config.max_sessions = 1024;
  config.random = known_random;
  return config;
}

// A server created and started in this process, stopped and joined when the test ends.
class InProcessServer {
 public:
  explicit InProcessServer(server::ServerConfig config) {
    auto created = server::Server::create(std::move(config));
    if (!created) {
      ADD_FAILURE() << "the server did not start: " << created.error();
      return;
    }
    server_ = std::move(*created);
    server_->start();
  }
  ~InProcessServer() {
    if (server_) {
      server_->stop();
      server_->join();
    }
  }
  server::Server& operator*() { return *server_; }
  server::Server* operator->() { return server_.get(); }
  explicit operator bool() const { return server_ != nullptr; }
  std::uint16_t port(std::size_t i = 0) const { return server_->listening().at(i).port(); }

 private:
  std::unique_ptr<server::Server> server_;
};

// Polls `condition` every 5 ms until it holds or `timeout` passes.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A datagram with its sender.
struct Received {
  Bytes bytes;
  sockaddr_in from{};
  std::uint16_t port() const { return ntohs(from.sin_port); }
};

inline std::optional<Received> receive_with_sender(int fd, std::chrono::milliseconds timeout) {
  if (!wait_readable(fd, timeout)) return std::nullopt;
  Received out;
  out.bytes.resize(70000);
  socklen_t length = sizeof out.from;
  const ssize_t n = ::recvfrom(fd, out.bytes.data(), out.bytes.size(), MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&out.from), &length);
  if (n < 0) return std::nullopt;
  out.bytes.resize(static_cast<std::size_t>(n));
  return out;
}

inline void send_to_port(int fd, std::uint16_t port, const Bytes& data) {
  send_datagram(fd, port, data);
}

inline void send_to_address(int fd, const sockaddr_in& to, const Bytes& data) {
  ASSERT_EQ(
      ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
      static_cast<ssize_t>(data.size()));
}

// A TCP connection to 127.0.0.1:`port`, with TCP_NODELAY; `receive_buffer` (bytes) set before
// connecting when given.
inline Fd connect_to(std::uint16_t port, int receive_buffer = 0) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (receive_buffer > 0) {
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  const auto a = loopback(port);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return Fd();
  const int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// True once the peer has closed the connection (end of stream or reset), reading past whatever
// it had sent before.
inline bool connection_closed(int fd, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<std::uint8_t> buffer(65536);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!wait_readable(fd, 20ms)) continue;
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN)) return true;
  }
  return false;
}

// WireGuard messages of the standard shapes: type, three zero bytes, then `fill` + i.
inline Bytes wireguard_message(std::uint8_t type, std::size_t length, std::uint8_t fill = 0) {
  Bytes message(length);
  for (std::size_t i = 4; i < length; ++i) message[i] = static_cast<std::uint8_t>(fill + i);
  message[0] = type;
  return message;
}

// A key as the WireGuard control socket writes it: 64 lower-case hexadecimal digits.
inline std::string hex_key(const WireGuardKey& key) {
  static const char* DIGITS = "0123456789abcdef";
  std::string out;
  for (const auto b : key) {
    out += DIGITS[b >> 4];
    out += DIGITS[b & 15];
  }
  return out;
}

// The LWO wire formats, written out from their tables.
//
// v1: types 1 to 4 have their first 148, 92, 64, 32 bytes XORed with the key repeated, and byte
// 1 replaced by a random byte with bit 7 set. v2: types 1, 2, 4 have their first 148, 92, 16
// bytes XORed with S(j) = K[j mod 32] + N + j (K the server's key, N the length on the wire,
// padding included, mod 256), byte 1 replaced by the tag 0x40 | ((K[0] + N) & 0x3F);
// handshakes carry 1 to 256 bytes of padding behind.
inline std::size_t v1_prefix(std::uint8_t type) {
  return type == 1 ? 148 : type == 2 ? 92 : type == 3 ? 64 : type == 4 ? 32 : 0;
}
inline std::size_t v2_prefix(std::uint8_t type) {
  return type == 1 ? 148 : type == 2 ? 92 : type == 4 ? 16 : 0;
}
inline Bytes v1_wire(Bytes plain, const WireGuardKey& key, std::uint8_t marker) {
  const std::size_t prefix = std::min(v1_prefix(plain[0]), plain.size());
  for (std::size_t i = 0; i < prefix; ++i) plain[i] ^= key[i % 32];
  plain[1] = marker | 0x80;
  return plain;
}
inline Bytes v2_wire(Bytes plain, std::size_t padding, std::uint8_t pad_byte) {
  const WireGuardKey& key = SERVER_KEY;
  plain.resize(plain.size() + padding, pad_byte);
  const std::size_t prefix = std::min(v2_prefix(plain[0]), plain.size());
  const auto n = static_cast<std::uint8_t>(plain.size());
  for (std::size_t j = 0; j < prefix; ++j)
    plain[j] ^= static_cast<std::uint8_t>(key[j % 32] + n + j);
  plain[1] = static_cast<std::uint8_t>(0x40 | ((key[0] + n) & 0x3F));
  return plain;
}

// The server program started as a child, its listening lines read.
class ServerProgram {
 public:
  explicit ServerProgram(std::vector<std::string> args, Process::Options options = {},
                         std::size_t listen_lines = 1)
      : process_(with_path(std::move(args)), std::move(options)) {
    for (std::size_t i = 0; i < listen_lines; ++i) {
      const auto line = process_.read_stdout_line(10s);
      if (!line) break;
      lines_.push_back(*line);
    }
  }
  Process& process() { return process_; }
  int pid() const { return process_.pid(); }

  // Sends `signal` and waits for the end, reading standard error meanwhile: a program that logs
  // a line per session at its end would otherwise wait on a full pipe. What it wrote is then in
  // stderr_text().
  ExitStatus stop(int signal) {
    ::kill(process_.pid(), signal);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      stderr_ += process_.all_stderr();
      if (const auto status = process_.wait(10ms)) {
        stderr_ += process_.all_stderr();
        return *status;
      }
      if (std::chrono::steady_clock::now() > deadline) return process_.stop(SIGKILL);
    }
  }
  const std::string& stderr_text() const { return stderr_; }
  const std::vector<std::string>& lines() const { return lines_; }
  // The port of listening line i ("listening on ADDR:PORT/udp"), 0 when there is none.
  std::uint16_t port(std::size_t i = 0) const {
    if (i >= lines_.size()) return 0;
    const auto& line = lines_[i];
    const auto colon = line.rfind(':');
    const auto slash = line.rfind('/');
    if (colon == std::string::npos || slash == std::string::npos || slash < colon) return 0;
    return static_cast<std::uint16_t>(std::stoi(line.substr(colon + 1, slash - colon - 1)));
  }

 private:
  static std::vector<std::string> with_path(std::vector<std::string> args) {
    args.insert(args.begin(), server_program_path());
    return args;
  }
  Process process_;
  std::vector<std::string> lines_;
  std::string stderr_;
};

// The standard error lines of a finished program that contain `text`.
inline std::vector<std::string> lines_with(const std::string& err, std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < err.size()) {
    const auto end = err.find('\n', start);
    const std::string line = err.substr(start, end == std::string::npos ? end : end - start);
    if (line.find(text) != std::string::npos) out.push_back(line);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

}  // namespace quillon::test::server_side
