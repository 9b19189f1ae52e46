// SPDX-License-Identifier: MIT
#include "platform/service.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/os_error.hpp"

namespace quillon::service {

namespace {

// A descriptor closed when it goes out of scope, or earlier by reset().
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() { reset(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Sends `state` as one datagram to the socket that NOTIFY_SOCKET names, with descriptor `fd`
// passed along (SCM_RIGHTS) unless it is -1. Nothing is sent when the variable is not set: the
// program does not run under a service manager.
std::error_code send(const std::string& state, int fd = -1) {
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (name == nullptr) return {};
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // An absolute path, or "@name" for the abstract namespace: there the name starts with a NUL
  // byte and is exactly as long as the address says, no terminating NUL counted.
  const std::size_t length = std::strlen(name);
  if ((name[0] != '/' && name[0] != '@') || length < 2 || length > sizeof address.sun_path) {
    return {EINVAL, std::system_category()};
  }
  std::memcpy(address.sun_path, name, length);
  if (name[0] == '@') address.sun_path[0] = '\0';

  const Descriptor socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (socket.get() < 0) return os::last_error();
  iovec data{const_cast<char*>(state.data()), state.size()};
  msghdr message{};
  message.msg_name = &address;
  message.msg_namelen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof fd)]{};
  if (fd >= 0) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof fd);
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
  }
  if (::sendmsg(socket.get(), &message, MSG_NOSIGNAL) < 0) return os::last_error();
  return {};
}

// Waits, `timeout` at most, until the manager has read everything sent before. It takes
// notifications from the service's main process only, so one still queued when the process
// has ended would be dropped. BARRIER=1 carries the write end of a pipe; once the manager has
// read the message and closed what came with it, no write end is left and the read end hangs
// up.
std::error_code wait_until_read(std::chrono::milliseconds timeout) {
  if (std::getenv("NOTIFY_SOCKET") == nullptr) return {};
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return os::last_error();
  const Descriptor read_end(ends[0]);
  Descriptor write_end(ends[1]);
  if (const auto error = send("BARRIER=1", write_end.get())) return error;
  write_end.reset();

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {ETIMEDOUT, std::system_category()};
    // POLLHUP is reported whatever the events asked for.
    pollfd hang_up{read_end.get(), 0, 0};
    const int ready = ::poll(&hang_up, 1, static_cast<int>(left.count()));
    if (ready > 0) return {};
    if (ready < 0 && errno != EINTR) return os::last_error();
  }
}

}  // namespace

std::error_code notify_ready(std::string_view status) {
  return send("READY=1\nSTATUS=" + std::string(status));
}

std::error_code notify_stopping() {
  return send("STOPPING=1");
}

std::error_code notify_status(std::string_view status) {
  if (const auto error = send("STATUS=" + std::string(status.substr(0, status.find('\n'))))) {
    return error;
  }
  return wait_until_read(std::chrono::seconds(1));
}

}  // namespace quillon::service
