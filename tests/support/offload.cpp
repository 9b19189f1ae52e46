// SPDX-License-Identifier: MIT
#include "support/offload.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/udp_offload.hpp"

namespace quillon::test {

// Sends and receives UDP datagrams through the kernel's segmentation and coalescing, and reports
// whether the system and another process use them. A test asks here first whether both work, on a
// throwaway socket. send_run() then passes many datagrams in one call, and receive_datagrams()
// undoes the merging on a socket prepared with coalesce(), so that a test can compare single
// datagrams. The last function looks at a running process from outside, through copies of its
// descriptors.
std::optional<std::string> lacks_offload() {
  const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return "no UDP socket: " + std::string(std::strerror(errno));
  const auto on = net::enable_offload(probe, {true, true});
  ::close(probe);
  if (!on.segmentation || !on.coalescing) {
    return "this system lacks UDP segmentation offload or reliable receive coalescing";
  }
  return std::nullopt;
}

std::string send_run(int fd, const asio::ip::udp::endpoint& to, const std::vector<Datagram>& run) {
  std::vector<iovec> parts;
  for (const auto& datagram : run) {
    // iovec has no const form; sendmsg only reads these bytes. The parts point into `run`, so
    // nothing is copied here.
    parts.push_back({const_cast<std::uint8_t*>(datagram.data()), datagram.size()});
  }
  alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
  msghdr message{};
  message.msg_name = const_cast<sockaddr*>(to.data());
  message.msg_namelen = static_cast<socklen_t>(to.size());
  message.msg_iov = parts.data();
  message.msg_iovlen = parts.size();
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_UDP;
  header->cmsg_type = UDP_SEGMENT;
  header->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
  // The kernel cuts the joined payload at this size: datagrams of 1200, 1200 and 300 bytes go in
  // as 2700 bytes and leave as the same three. `run` must not be empty, since its first datagram
  // sets the size.
  const auto segment = static_cast<std::uint16_t>(run.front().size());
  std::memcpy(CMSG_DATA(header), &segment, sizeof segment);
  if (::sendmsg(fd, &message, 0) < 0) return std::strerror(errno);
  return {};
}

bool coalesce(int fd) {
  const int on = 1;
  return ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
}

Arrivals receive_datagrams(int fd, std::size_t count, std::chrono::milliseconds timeout) {
  Arrivals out;
  // Larger than the largest UDP payload, so a coalesced message is not cut short.
  std::vector<std::uint8_t> buffer(65536);
  while (out.datagrams.size() < count) {
    pollfd p{fd, POLLIN, 0};
    // The timeout starts anew for each message, so the whole call may last longer than `timeout`.
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) break;
    iovec part{buffer.data(), buffer.size()};
    alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(sizeof(int))] = {};
    sockaddr_storage sender{};
    msghdr message{};
    message.msg_name = &sender;
    message.msg_namelen = sizeof sender;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd, &message, MSG_DONTWAIT);
    if (n < 0) continue;
    // Without a UDP_GRO control message the whole payload counts as one datagram.
    std::size_t segment = static_cast<std::size_t>(n);
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
        int size = 0;
        std::memcpy(&size, CMSG_DATA(c), sizeof size);
        // A segment of 0 would keep the loop below from advancing.
        if (size > 0) segment = static_cast<std::size_t>(size);
      }
    }
    const auto length = static_cast<std::size_t>(n);
    if (length > segment) ++out.coalesced;
    std::size_t at = 0;
    // With 2700 bytes and a segment of 1200 this yields 1200, 1200 and 300. The body runs once
    // even for length 0, so an empty datagram is kept too. A coalesced message is split to its
    // end, which may give more than `count` datagrams.
    do {
      const std::size_t take = std::min(segment, length - at);
      out.datagrams.emplace_back(buffer.begin() + static_cast<std::ptrdiff_t>(at),
                                 buffer.begin() + static_cast<std::ptrdiff_t>(at + take));
      at += take;
    } while (at < length);
    std::memcpy(out.from.data(), &sender,
                std::min<std::size_t>(message.msg_namelen, out.from.capacity()));
    // The copy fills in only the raw address; resize() tells the endpoint how much of it is valid.
    out.from.resize(std::min<std::size_t>(message.msg_namelen, out.from.capacity()));
  }
  return out;
}

// UDP_GRO on every UDP socket of process `pid` (each taken over with pidfd_getfd) but the test's
// own, which the process inherited (`inherited`), or nothing when its descriptors cannot be taken.
std::optional<std::vector<int>> coalescing_of_udp_sockets(int pid, std::vector<int> inherited) {
  // An inherited socket keeps its inode in the child, whatever its descriptor number there, so
  // inodes are what is compared.
  std::vector<ino_t> ours;
  for (const int fd : inherited) {
    struct stat status {};
    if (::fstat(fd, &status) == 0) ours.push_back(status.st_ino);
  }
  const int process = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (process < 0) return std::nullopt;
  std::vector<int> states;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    // The entry names are the descriptor numbers in the other process. The call gives this process
    // a duplicate, and closing that leaves the original open.
    const int fd = static_cast<int>(
        ::syscall(SYS_pidfd_getfd, process, std::stoi(entry.path().filename()), 0));
    if (fd < 0) {
      ::close(process);
      return std::nullopt;
    }
    struct stat status {};
    int protocol = 0;
    socklen_t length = sizeof protocol;
    // SO_PROTOCOL fails on anything but a socket, which leaves out pipes and files.
    if (::fstat(fd, &status) == 0 &&
        std::find(ours.begin(), ours.end(), status.st_ino) == ours.end() &&
        ::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &length) == 0 &&
        protocol == IPPROTO_UDP) {
      // Stays -1 when the option cannot be read, distinct from 0 for off.
      int on = -1;
      length = sizeof on;
      ::getsockopt(fd, SOL_UDP, UDP_GRO, &on, &length);
      states.push_back(on);
    }
    ::close(fd);
  }
  ::close(process);
  return states;
}

}  // namespace quillon::test
