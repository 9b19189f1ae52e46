// SPDX-License-Identifier: MIT
#include "support/notify_socket.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace quillon::test {

// Binds a Unix datagram socket at a fresh address and hands out the messages sent there one by
// one. The constructor binds before it returns, so a child given path() can send at once, and
// receive() polls that same socket. directory_ stays empty for an abstract name, which tells the
// destructor that there is no file to remove.
NotifySocket::NotifySocket(Address kind) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  socklen_t length = sizeof address;
  if (kind == Address::Path) {
    char directory[] = "/tmp/quillon-notify-XXXXXX";
    if (::mkdtemp(directory) == nullptr) throw std::runtime_error("mkdtemp failed");
    directory_ = directory;
    path_ = directory_ + "/notify";
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
  } else {
    // The name's bytes after the leading NUL, as many as the address length says.
    static std::atomic<int> counter{0};
    // The process id separates test programs running at once, the counter the sockets within one:
    // quillon-notify-4321-2.
    const std::string name =
        "quillon-notify-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    path_ = "@" + name;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    // Those 21 characters give 2 + 1 + 21 = 24 on Linux; with the full size, the zero bytes behind
    // them would belong to the name.
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  }
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    throw std::runtime_error("cannot bind the notification socket");
  }
}

NotifySocket::~NotifySocket() {
  if (fd_ >= 0) ::close(fd_);
  if (!directory_.empty()) {
    ::unlink(path_.c_str());
    ::rmdir(directory_.c_str());
  }
}

std::optional<std::string> NotifySocket::receive(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  char buffer[4096];
  // No room for control messages: the kernel closes the descriptors that came along.
  const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
  if (n < 0) return std::nullopt;
  // An empty datagram gives an empty string, not nullopt.
  return std::string(buffer, static_cast<std::size_t>(n));
}

}  // namespace quillon::test
