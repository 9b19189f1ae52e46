// SPDX-License-Identifier: MIT
#include "peer_batch.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/asio_compat.hpp"

namespace quillon::e2e {

// Moves datagrams through recvmmsg and sendmmsg over one set of message headers that both
// directions share. The constructor sizes the vectors once, so pointers that the headers keep into
// iov_ and sources_ stay valid between calls. put() then overwrites received headers from the
// front and stores only pointers, so the bytes and the endpoint must live until send_all is done.
PeerBatch::PeerBatch()
    : bytes_(BATCH * SLOT_SIZE), iov_(BATCH), messages_(BATCH), sources_(BATCH) {}

int PeerBatch::receive(int fd) {
  for (std::size_t i = 0; i < BATCH; ++i) {
    iov_[i] = {slot(i).data(), SLOT_SIZE};
    auto& header = messages_[i].msg_hdr;
    // An earlier put() may have left other bytes here, and the kernel overwrites msg_namelen, so
    // each call sets everything again.
    header = {};
    header.msg_iov = &iov_[i];
    header.msg_iovlen = 1;
    header.msg_name = &sources_[i];
    header.msg_namelen = sizeof(sockaddr_storage);
  }
  const int n = ::recvmmsg(fd, messages_.data(), BATCH, MSG_DONTWAIT, nullptr);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  return n;
}

asio::ip::udp::endpoint PeerBatch::source(std::size_t i) const {
  asio::ip::udp::endpoint endpoint;
  // msg_namelen holds the sender's real address length until put() resets message i, so read the
  // source first.
  std::memcpy(endpoint.data(), &sources_[i],
              std::min<std::size_t>(messages_[i].msg_hdr.msg_namelen, endpoint.capacity()));
  return endpoint;
}

void PeerBatch::put(std::size_t at, std::span<const std::uint8_t> bytes,
                    const asio::ip::udp::endpoint* to) {
  iov_[at] = {const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
  auto& header = messages_[at].msg_hdr;
  header = {};
  header.msg_iov = &iov_[at];
  header.msg_iovlen = 1;
  if (to != nullptr) {
    header.msg_name = const_cast<sockaddr*>(to->data());
    header.msg_namelen = static_cast<socklen_t>(to->size());
  }
}

std::size_t PeerBatch::send(int fd, std::size_t from, std::size_t count) {
  const int n =
      ::sendmmsg(fd, messages_.data() + from, static_cast<unsigned>(count - from), MSG_DONTWAIT);
  if (n > 0) return static_cast<std::size_t>(n);
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return 0;
  // Stepping past the message at `from` lets send_all reach the next one instead of waiting on it.
  return 1;
}

asio::awaitable<bool> send_all(asio::ip::udp::socket& socket, PeerBatch& batch, std::size_t count) {
  std::size_t sent = 0;
  while (sent < count) {
    const std::size_t n = batch.send(socket.native_handle(), sent, count);
    if (n > 0) {
      sent += n;
      continue;
    }
    auto [ec] = co_await socket.async_wait(asio::ip::udp::socket::wait_write, net::use_nothrow);
    if (ec) co_return false;
  }
  co_return true;
}

}  // namespace quillon::e2e
