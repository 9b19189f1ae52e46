// SPDX-License-Identifier: MIT
// Shared by the hostile-input tests: the program's descriptors and resident memory read from
// /proc, UDP sockets on any loopback address, seeded random content, and the program started
// and announced.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback.hpp"
#include "support/process.hpp"

namespace quillon::test::hostile {

using namespace std::chrono_literals;

// The length classes of junk datagrams: empty, the bytes before and at each WireGuard
// message's size and each decoder's bound, a full-MTU datagram and the largest UDP payload
// over IPv4.
inline constexpr std::size_t LENGTH_CLASSES[] = {0,  1,   2,   3,   4,   31,   32,   91,
                                                 92, 147, 148, 404, 405, 1420, 65507};
inline constexpr std::size_t MAX_UDP_PAYLOAD = 65507;

// What the program holds: open descriptors and resident memory.
struct Usage {
  std::size_t descriptors = 0;
  std::size_t rss_kib = 0;
};

// Descriptors count when they are still open once read: one that is gone by then was only
// passing (opened and closed again while the directory was listed).
inline Usage usage_of(int pid) {
  Usage usage;
  const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd/";
  if (DIR* dir = ::opendir(fd_dir.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      char target[256];
      if (entry->d_name[0] != '.' &&
          ::readlink((fd_dir + entry->d_name).c_str(), target, sizeof target) > 0) {
        ++usage.descriptors;
      }
    }
    ::closedir(dir);
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) usage.rss_kib = std::stoul(line.substr(6));
  }
  return usage;
}

// Two readings 20 ms apart that agree on the descriptors (at most ten tries).
inline Usage settled_usage_of(int pid) {
  Usage usage = usage_of(pid);
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(20ms);
    const Usage again = usage_of(pid);
    if (again.descriptors == usage.descriptors) return again;
    usage = again;
  }
  return usage;
}

inline std::string describe(const Usage& start, const Usage& end) {
  return "descriptors " + std::to_string(start.descriptors) + " -> " +
         std::to_string(end.descriptors) + ", resident memory " + std::to_string(start.rss_kib) +
         " -> " + std::to_string(end.rss_kib) + " KiB";
}

// Resident memory may grow a little while the allocator settles (more under the sanitizers),
// but not with the amount of traffic.
inline constexpr std::size_t RSS_GROWTH_LIMIT_KIB = 16 * 1024;

inline sockaddr_in address_of(const char* ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// A UDP socket bound to `ip` (a loopback address) at `port` (0: any), with a receive queue
// large enough for a burst of the largest datagrams.
inline Fd udp_socket_on(const char* ip, std::uint16_t port = 0) {
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const auto a = address_of(ip, port);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return Fd();
  const int size = 4 << 20;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  return fd;
}

inline bool send_to(int fd, const sockaddr_in& to, std::span<const std::uint8_t> data) {
  return ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                  sizeof to) == static_cast<ssize_t>(data.size());
}

// The next datagram and its sender, or nothing when none comes within `timeout`.
inline std::optional<Bytes> receive_from(int fd, sockaddr_in& from,
                                         std::chrono::milliseconds timeout) {
  if (!wait_readable(fd, timeout)) return std::nullopt;
  Bytes buffer(70000);
  socklen_t length = sizeof from;
  const ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&from), &length);
  if (n < 0) return std::nullopt;
  buffer.resize(static_cast<std::size_t>(n));
  return buffer;
}

inline Bytes random_bytes(std::size_t size, std::mt19937& random) {
  Bytes out(size);
  for (auto& b : out) b = static_cast<std::uint8_t>(random());
  return out;
}

// Mostly packet-sized, one in eight anywhere up to the largest UDP payload.
inline std::size_t random_length(std::mt19937& random) {
  return random() % 8 == 0 ? random() % (MAX_UDP_PAYLOAD + 1) : random() % 1500;
}

// The program started with `args` and announced on standard output.
class Program {
 public:
  explicit Program(std::vector<std::string> args) : process_(std::move(args)) {
    if (const auto line = process_.read_stdout_line(10s)) port_ = parse_listening_line(*line);
  }
  std::uint16_t port() const { return port_; }
  Process& process() { return process_; }
  int pid() const { return process_.pid(); }
  bool running() { return !process_.wait(0ms).has_value(); }

 private:
  Process process_;
  std::uint16_t port_ = 0;
};

// The "[ERROR]" lines of a standard error text, each with its continuation lines.
inline std::vector<std::string> error_lines(const std::string& err) {
  std::vector<std::string> errors;
  std::size_t at = 0;
  while ((at = err.find("[ERROR] ", at)) != std::string::npos) {
    std::size_t end = err.find("\n[", at);
    errors.push_back(err.substr(at, end == std::string::npos ? std::string::npos : end - at));
    at += 8;
  }
  for (auto& line : errors) {
    while (!line.empty() && line.back() == '\n') line.pop_back();
  }
  return errors;
}

}  // namespace quillon::test::hostile
