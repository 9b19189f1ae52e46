// Batched datagram I/O: one recvmmsg fills up to BATCH_SIZE datagram slots, one sendmmsg sends
// up to BATCH_SIZE datagrams. The system calls never block; the loops wait for readiness with
// Asio (`async_wait`), so the waits stay cancellable like any other Asio operation.
#pragma once

#include <sys/socket.h>

#include <array>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <system_error>

namespace quillon::net {

// Datagrams moved per recvmmsg or sendmmsg call.
inline constexpr std::size_t BATCH_SIZE = 64;

// BATCH_SIZE slots for received datagrams and their senders, allocated once. Every slot must
// hold the largest datagram, since nothing tells in advance which slot a large one will land in:
// the slots are reserved as one anonymous mapping, zero-filled by the system page by page as the
// datagrams first touch it, so that what stays resident follows the sizes actually carried (one
// page per slot for WireGuard-sized datagrams) instead of 64 full slots.
class ReceiveBatch {
 public:
  // Slots of `slot_size` bytes. A datagram is received into its slot from `offset` on, which
  // leaves the bytes in front of it free for a header; at most slot_size - offset bytes are
  // received. Fails with the system's error when the slots cannot be mapped.
  static std::expected<ReceiveBatch, std::error_code> create(std::size_t slot_size,
                                                             std::size_t offset = 0);
  ReceiveBatch(ReceiveBatch&& other) noexcept;
  ReceiveBatch& operator=(ReceiveBatch&& other) noexcept;
  ReceiveBatch(const ReceiveBatch&) = delete;
  ReceiveBatch& operator=(const ReceiveBatch&) = delete;
  ~ReceiveBatch();

  // One recvmmsg without waiting: the number of datagrams received (at least one), in the order
  // of their arrival, or the error; std::errc::operation_would_block when none is queued.
  std::expected<std::size_t, std::error_code> receive(int fd);

  // The whole slot of datagram i, its header room included.
  std::span<std::uint8_t> slot(std::size_t i) const;
  // The received bytes of datagram i.
  std::span<std::uint8_t> datagram(std::size_t i) const;
  asio::ip::udp::endpoint sender(std::size_t i) const;

 private:
  ReceiveBatch(std::uint8_t* slots, std::size_t slot_size, std::size_t offset, std::size_t stride);
  // Points every message header at its own slot, iovec and sender storage.
  void link();
  void release();

  std::uint8_t* slots_ = nullptr;
  std::size_t slot_size_ = 0;
  std::size_t offset_ = 0;
  std::size_t stride_ = 0;
  std::size_t received_ = 0;
  std::array<mmsghdr, BATCH_SIZE> messages_{};
  std::array<iovec, BATCH_SIZE> iovecs_{};
  std::array<sockaddr_storage, BATCH_SIZE> senders_{};
};

// Up to BATCH_SIZE datagrams for one sendmmsg. Each names bytes that stay where they are (a
// ReceiveBatch slot, a frame buffer): nothing is copied.
class SendBatch {
 public:
  SendBatch() = default;
  SendBatch(const SendBatch&) = delete;
  SendBatch& operator=(const SendBatch&) = delete;

  // Starts a new batch whose datagrams all go to `destination`.
  void clear(const asio::ip::udp::endpoint& destination);
  // Starts a new batch for a connected socket, whose datagrams go to its peer.
  void clear();

  void add(std::span<const std::uint8_t> datagram);
  std::size_t size() const { return size_; }
  bool full() const { return size_ == BATCH_SIZE; }
  std::span<const std::uint8_t> datagram(std::size_t i) const;

  // One sendmmsg of `count` datagrams from datagram `from` on, without waiting: how many were
  // sent (at least one), or the error of datagram `from`; std::errc::operation_would_block when
  // the socket's send buffer is full.
  std::expected<std::size_t, std::error_code> send(int fd, std::size_t from, std::size_t count);
  // The byte count that the system reported for datagram i, once sent.
  std::size_t sent_length(std::size_t i) const { return messages_[i].msg_len; }

 private:
  std::size_t size_ = 0;
  asio::ip::udp::endpoint destination_;
  bool connected_ = true;
  std::array<mmsghdr, BATCH_SIZE> messages_{};
  std::array<iovec, BATCH_SIZE> iovecs_{};
};

// How a loop comes back to its socket after a batch.
enum class Pace {
  // The last receive emptied the socket and nothing else has run since: whatever arrives from
  // now on signals readiness, so wait for it.
  Wait,
  // A full batch: more may be queued. Let the runtime's other tasks have their turn, then
  // receive again.
  Yield,
  // Other tasks have run since the last receive (a send had to wait): readiness signalled
  // meanwhile may have been taken by the runtime with no one waiting, so receive before waiting.
  Go,
};

// The pace after a batch of `received` datagrams whose sending did or did not have to wait.
inline Pace next_pace(std::size_t received, bool send_waited) {
  if (send_waited) return Pace::Go;
  return received == BATCH_SIZE ? Pace::Yield : Pace::Wait;
}

// Receives the next batch on `socket` at the given pace, waiting for readability whenever the
// socket is empty. Returns the number of datagrams received, or the error of the wait or of the
// receive; operation_aborted, without touching the socket again, once the task is cancelled.
asio::awaitable<std::expected<std::size_t, std::error_code>> receive_batch(
    asio::ip::udp::socket& socket, ReceiveBatch& batch, Pace pace);

// What a send failure of one datagram does to the rest of the batch.
enum class SendFailure {
  DropDatagram,  // that datagram is lost, the next ones still go
  Stop,          // nothing more is sent; the error is returned
};

struct SentBatch {
  // Datagrams dealt with from the first on: sent or, under DropDatagram, dropped. With an error
  // the datagrams from `done` on were not sent.
  std::size_t done = 0;
  // Under Stop the failure of datagram `done`; under either, the failure of a wait for
  // writability (operation_aborted once the task is cancelled).
  std::error_code error;
  // The send buffer was full at least once, so other tasks ran while this one waited.
  bool waited = false;
  // Under DropDatagram: how many datagrams were dropped, and the failure of the last of them.
  std::size_t dropped = 0;
  std::error_code drop_error;
};

// Sends the batch in order with as few sendmmsg calls as the socket allows, waiting for
// writability whenever its send buffer is full.
asio::awaitable<SentBatch> send_batch(asio::ip::udp::socket& socket, SendBatch& batch,
                                      SendFailure on_failure);

}  // namespace quillon::net
