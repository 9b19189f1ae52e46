// SPDX-License-Identifier: MIT
// Batched datagram I/O: one recvmmsg fills up to BATCH_SIZE message slots, one sendmmsg sends up
// to BATCH_SIZE messages. With UDP offload (udp_offload.hpp) a message is a run of datagrams: a
// received one is split back into its datagrams, and consecutive equal-size datagrams to send go
// as one segmented message. Callers see datagrams either way. The system calls never block; the
// loops wait for readiness with Asio (`async_wait`), so the waits stay cancellable like any
// other Asio operation.
#pragma once

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <system_error>

#include "platform/udp_offload.hpp"

namespace quillon::net {

// Messages moved per recvmmsg or sendmmsg call.
inline constexpr std::size_t BATCH_SIZE = 64;
// Messages per recvmmsg on a socket that coalesces, after a receive that held a coalesced run.
// Each may be a run of up to 64 KiB, and the slots it fills stay resident: 8 bound that to
// 512 KiB per batch, and still take hundreds of WireGuard-sized datagrams per call (more did
// not take less CPU per datagram). After a receive of plain datagrams only (a sender that does
// not segment, which a socket on this host never sees coalesced), the next one asks for
// BATCH_SIZE again: 8 datagrams per call would multiply the calls, and the writes behind them.
inline constexpr std::size_t COALESCED_BATCH_SIZE = 8;
// Datagrams that one SendBatch holds.
inline constexpr std::size_t SEND_BATCH_CAPACITY = 1024;
// The most datagrams that one coalesced message is split into: the most segments that the
// system puts in one message (64 for runs it coalesced; a run that a sender on this host
// segmented arrives whole, up to 128 from Linux 6.9).
inline constexpr std::size_t MAX_COALESCED_SEGMENTS = 128;
// The most datagrams that one receive returns: BATCH_SIZE messages, each a coalesced run at
// worst (runs that arrive while the batch asks for BATCH_SIZE after plain datagrams). Loops
// take a receive in windows of at most SEND_BATCH_CAPACITY datagrams.
inline constexpr std::size_t MAX_RECEIVED_DATAGRAMS = BATCH_SIZE * MAX_COALESCED_SEGMENTS;

// Message slots for received datagrams and their senders, allocated once. Every slot must hold
// the largest message, since nothing tells in advance which slot a large one will land in: the
// slots are reserved as one anonymous mapping, zero-filled by the system page by page as the
// datagrams first touch it, so that what stays resident follows the sizes actually carried (one
// page per slot for WireGuard-sized datagrams) instead of every slot in full. A message that
// the socket coalesced (UDP_GRO) is split into its datagrams, each with the message's sender;
// datagrams are numbered from 0 in the order of their arrival.
class ReceiveBatch {
 public:
  // Slots that belong to no message, for a datagram that needs room behind it where it has none.
  static constexpr std::size_t SPARE_SLOTS = 4;

  // Slots of `slot_size` bytes; a coalesced message needs MAX_IPV6_PAYLOAD. Fails with the
  // system's error when the slots cannot be mapped.
  static std::expected<ReceiveBatch, std::error_code> create(std::size_t slot_size);
  ReceiveBatch(ReceiveBatch&& other) noexcept;
  ReceiveBatch& operator=(ReceiveBatch&& other) noexcept;
  ReceiveBatch(const ReceiveBatch&) = delete;
  ReceiveBatch& operator=(const ReceiveBatch&) = delete;
  ~ReceiveBatch();

  // Whether the socket coalesces (Offload::coalescing): then a receive after one that held a
  // coalesced run takes at most COALESCED_BATCH_SIZE messages, which bounds the slots that
  // coalesced runs fill; after plain datagrams only, BATCH_SIZE. Slots past the first
  // COALESCED_BATCH_SIZE that a coalesced run filled are given back to the system at the next
  // receive, so that what stays resident keeps that bound. A batch that serves several sockets
  // is set to coalesce when any of them does.
  void set_coalescing(bool coalescing) { coalescing_ = coalescing; }

  // One recvmmsg without waiting: the number of datagrams received (at least one, at most
  // MAX_RECEIVED_DATAGRAMS), or the error; std::errc::operation_would_block when none is queued.
  // A message of more than MAX_COALESCED_SEGMENTS segments, which the system never makes, is
  // cut to that many.
  std::expected<std::size_t, std::error_code> receive(int fd);
  // The last receive took as many messages as one call may: more may be queued.
  bool full() const;

  // The received bytes of datagram i.
  std::span<std::uint8_t> datagram(std::size_t i) const;
  // Datagram i and the free bytes behind it that it may grow into: up to the end of its slot when
  // it ends its message, none when the next datagram of a coalesced message follows it.
  std::span<std::uint8_t> with_room(std::size_t i) const;
  asio::ip::udp::endpoint sender(std::size_t i) const;
  // Spare slot j (j < SPARE_SLOTS) of slot_size bytes.
  std::span<std::uint8_t> spare(std::size_t j) const;

 private:
  // Room for the segment size that the system reports with a coalesced message.
  struct alignas(cmsghdr) Control {
    std::uint8_t bytes[CMSG_SPACE(sizeof(int))];
  };

  ReceiveBatch(std::uint8_t* slots, std::size_t slot_size, std::size_t stride);
  // Points every message header at its own slot, iovec, sender and control storage.
  void link();
  void release();
  // The segment size of message m when the system coalesced it, else 0.
  std::size_t segment_size(std::size_t m) const;
  // Gives back to the system the slots that the last receive noted (release_first_).
  void release_coalesced_slots();
  // The message that holds datagram i.
  std::size_t message_of(std::size_t i) const;

  std::uint8_t* slots_ = nullptr;
  std::size_t slot_size_ = 0;
  std::size_t stride_ = 0;
  bool coalescing_ = false;
  bool last_coalesced_ = true;  // the last receive held a coalesced run (or none came yet)
  // The slots [release_first_, release_end_) from COALESCED_BATCH_SIZE on that the last receive
  // filled with coalesced runs of more than a page: given back at the next receive.
  std::size_t release_first_ = BATCH_SIZE;
  std::size_t release_end_ = 0;
  std::size_t messages_received_ = 0;
  std::size_t call_size_ = BATCH_SIZE;  // messages asked for by the last receive
  mutable std::size_t cursor_ = 0;      // the message of the datagram looked up last
  std::array<mmsghdr, BATCH_SIZE> messages_{};
  std::array<iovec, BATCH_SIZE> iovecs_{};
  std::array<sockaddr_storage, BATCH_SIZE> senders_{};
  std::array<Control, BATCH_SIZE> controls_{};
  // first_[m]: the number of message m's first datagram; first_[messages_received_] the count.
  std::array<std::size_t, BATCH_SIZE + 1> first_{};
  std::array<std::size_t, BATCH_SIZE> segments_{};  // segment size of a split message, else 0
};

struct SentBatch;
enum class SendFailure;

// Up to SEND_BATCH_CAPACITY datagrams to one destination. Each names bytes that stay where they
// are (a ReceiveBatch slot, a frame buffer): nothing is copied. When segmentation is allowed,
// consecutive datagrams go as runs (run_length): one message each, with a UDP_SEGMENT control
// message and an iovec per datagram. The order of the datagrams is kept exactly.
//
// A batch belongs to the one socket it sends on and keeps what it learns of it: where the socket
// refuses segmentation at run time, the batch falls back to plain datagrams for good, and where
// the path refuses a segment size, runs of that size and larger go unsegmented from then on;
// each says so in one info line, the first time.
class SendBatch {
 public:
  // The system call that sends: sendmmsg, or a stand-in that fails chosen messages in tests.
  using SendFunction = int (*)(int fd, mmsghdr* messages, unsigned int count, int flags);

  explicit SendBatch(bool segmentation = false) : segmentation_(segmentation) {}
  SendBatch(const SendBatch&) = delete;
  SendBatch& operator=(const SendBatch&) = delete;

  // Starts a new batch whose datagrams all go to `destination`.
  void clear(const asio::ip::udp::endpoint& destination);
  // Starts a new batch for a connected socket, whose datagrams go to its peer.
  void clear();

  void add(std::span<const std::uint8_t> datagram);
  std::size_t size() const { return size_; }
  bool full() const { return size_ == SEND_BATCH_CAPACITY; }
  std::span<const std::uint8_t> datagram(std::size_t i) const;
  // The byte count that the system reported for datagram i, once sent; a run's count is shared
  // out over its datagrams in order.
  std::size_t sent_length(std::size_t i) const { return sent_lengths_[i]; }

  // One sendmmsg of the datagrams from `from` on, at most `count`, without waiting, for a caller
  // that keeps what the socket cannot take now: how many datagrams were sent (at least one; a
  // run goes whole or not at all), or the error of the first of them (of its run, which is then
  // to be taken as that datagram's failure); operation_would_block when the socket's send
  // buffer is full. A run that the socket refuses to segment goes again unsegmented, as in
  // send_batch.
  std::expected<std::size_t, std::error_code> send(int fd, std::size_t from, std::size_t count);

  // Whether runs still go segmented.
  bool segmenting() const { return segmentation_; }
  void set_send_function(SendFunction send) { send_ = send; }

 private:
  struct Run {
    std::size_t first = 0;
    std::size_t count = 0;
  };
  struct alignas(cmsghdr) Control {
    std::uint8_t bytes[CMSG_SPACE(sizeof(std::uint16_t))];
  };

  friend asio::awaitable<SentBatch> send_batch(asio::ip::udp::socket& socket, SendBatch& batch,
                                               SendFailure on_failure);

  // Builds the messages for the datagrams from `from` on and before `until`, at most BATCH_SIZE;
  // a datagram before `singles_until` goes alone. Returns the number of messages.
  std::size_t plan(std::size_t from, std::size_t singles_until, std::size_t until);
  // One sendmmsg of `count` messages from message `first` on, without waiting: how many were
  // sent (at least one), or the error of message `first`; operation_would_block when the
  // socket's send buffer is full. Notes the sent lengths of the datagrams of the sent messages.
  std::expected<std::size_t, std::error_code> send_messages(int fd, std::size_t first,
                                                            std::size_t count);
  // After message `run` failed with `error`: true when the failure was the segmentation's,
  // having narrowed or turned off segmentation, with its info line the first time.
  bool segmentation_refused(int fd, const Run& run, const std::error_code& error);

  std::size_t size_ = 0;
  asio::ip::udp::endpoint destination_;
  bool connected_ = true;
  RunLimits limits_;
  bool segmentation_ = false;
  bool told_off_ = false;      // the line of segmentation turned off was written
  bool told_smaller_ = false;  // the line of a refused segment size was written
  SendFunction send_ = ::sendmmsg;
  std::array<iovec, SEND_BATCH_CAPACITY> iovecs_{};
  std::array<std::uint32_t, SEND_BATCH_CAPACITY> sent_lengths_{};
  std::array<mmsghdr, BATCH_SIZE> messages_{};
  std::array<Run, BATCH_SIZE> runs_{};
  std::array<Control, BATCH_SIZE> controls_{};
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

// The pace after a batch that was or was not full (ReceiveBatch::full) and whose sending did or
// did not have to wait.
inline Pace next_pace(bool full, bool send_waited) {
  if (send_waited) return Pace::Go;
  return full ? Pace::Yield : Pace::Wait;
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
// writability whenever its send buffer is full. A run that the socket refuses to segment goes
// again unsegmented, and nothing is lost to that: EIO (a device without checksum offload, a
// transformed path) and EOPNOTSUPP turn the batch's segmentation off for good; EMSGSIZE and
// EINVAL (a segment larger than the path's MTU) keep runs of that size and larger unsegmented.
// Any other failure of a run is taken as a failure of its first datagram: under Stop it is
// returned; under DropDatagram the run goes again datagram by datagram, so that each has its
// own outcome as without segmentation.
asio::awaitable<SentBatch> send_batch(asio::ip::udp::socket& socket, SendBatch& batch,
                                      SendFailure on_failure);

}  // namespace quillon::net
