// SPDX-License-Identifier: MIT
// The service manager's end of the readiness protocol, for tests: a Unix datagram socket that a
// program finds through NOTIFY_SOCKET, at a fresh path or under a fresh name in the abstract
// namespace ("@name").
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace quillon::test {

class NotifySocket {
 public:
  enum class Address { Path, Abstract };

  explicit NotifySocket(Address kind = Address::Path);
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  // The value of NOTIFY_SOCKET: the path, or "@" and the abstract name.
  const std::string& path() const { return path_; }
  // "NOTIFY_SOCKET=<path>", for a child's environment.
  std::string environment() const { return "NOTIFY_SOCKET=" + path_; }

  // The next notification, or nullopt when none arrives within `timeout`. Descriptors that
  // come with it are closed, as the manager closes them once it has read the message.
  std::optional<std::string> receive(std::chrono::milliseconds timeout);

 private:
  std::string directory_;
  std::string path_;
  int fd_ = -1;
};

}  // namespace quillon::test
