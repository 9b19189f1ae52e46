// SPDX-License-Identifier: MIT
// The far ends' own batches of datagrams: up to BATCH datagrams taken by one recvmmsg and sent
// on by as few sendmmsg calls as the socket allows. Written apart from the program's batch code,
// which the far ends check.
#pragma once

#include <sys/socket.h>

#include <asio.hpp>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quillon::e2e {

class PeerBatch {
 public:
  static constexpr std::size_t BATCH = 64;
  // Room for any datagram, and for the padding of an LWO v2 handshake behind it.
  static constexpr std::size_t SLOT_SIZE = 65536;

  PeerBatch();

  std::span<std::uint8_t> slot(std::size_t i) { return {bytes_.data() + i * SLOT_SIZE, SLOT_SIZE}; }

  // Receives what `fd` holds now, up to BATCH datagrams: how many, 0 when nothing is there, -1
  // on an error (in errno).
  int receive(int fd);
  std::size_t length(std::size_t i) const { return messages_[i].msg_len; }
  // The sender of received datagram `i`.
  asio::ip::udp::endpoint source(std::size_t i) const;

  // Message `at` of the send list becomes `bytes`, to `to` (null on a connected socket). The send
  // list is built over the received messages: at `at` <= i, once datagram i has been read.
  void put(std::size_t at, std::span<const std::uint8_t> bytes,
           const asio::ip::udp::endpoint* to = nullptr);

  // Sends messages [from, count) of the send list: how many the socket took, 0 when it is full.
  // A datagram that the system refuses counts as sent, as a lost one would.
  std::size_t send(int fd, std::size_t from, std::size_t count);

 private:
  std::vector<std::uint8_t> bytes_;
  std::vector<iovec> iov_;
  std::vector<mmsghdr> messages_;
  std::vector<sockaddr_storage> sources_;
};

// Sends the first `count` messages of the batch's send list on `socket`, waiting while it is
// full; false once the socket fails.
asio::awaitable<bool> send_all(asio::ip::udp::socket& socket, PeerBatch& batch, std::size_t count);

}  // namespace quillon::e2e
