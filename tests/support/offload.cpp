// SPDX-License-Identifier: MIT
#include "support/offload.hpp"

#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>

namespace quillon::test {

std::string send_run(int fd, const asio::ip::udp::endpoint& to, const std::vector<Datagram>& run) {
  std::vector<iovec> parts;
  for (const auto& datagram : run) {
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
  const auto segment = static_cast<std::uint16_t>(run.front().size());
  std::memcpy(CMSG_DATA(header), &segment, sizeof segment);
  if (::sendmsg(fd, &message, 0) < 0) return std::strerror(errno);
  return {};
}

bool coalesce(int fd) {
  const int on = 1;
  return ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
}

}  // namespace quillon::test
