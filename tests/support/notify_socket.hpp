// SPDX-License-Identifier: MIT
// The service manager's end of the readiness protocol, for tests: a Unix datagram socket at a
// fresh path that a program finds through NOTIFY_SOCKET.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace quillon::test {

class NotifySocket {
 public:
  NotifySocket();
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  const std::string& path() const { return path_; }
  // "NOTIFY_SOCKET=<path>", for a child's environment.
  std::string environment() const { return "NOTIFY_SOCKET=" + path_; }

  // The next notification, or nullopt when none arrives within `timeout`.
  std::optional<std::string> receive(std::chrono::milliseconds timeout);

 private:
  std::string directory_;
  std::string path_;
  int fd_ = -1;
};

}  // namespace quillon::test
