// SPDX-License-Identifier: MIT
// Batched datagram sending: one sendmmsg sends up to MESSAGES_PER_SEND messages. With UDP
// segmentation (udp_offload.hpp) consecutive equal-size datagrams go as one segmented message;
// callers see datagrams either way. The system call never blocks; the loops wait for
// writability with Asio (`async_wait`), so the waits stay cancellable like any other Asio
// operation.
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

#include "platform/udp_offload.hpp"

namespace quillon::net {

// Messages moved per sendmmsg call.
inline constexpr std::size_t MESSAGES_PER_SEND = 64;
// Datagrams that one SendBatch holds.
inline constexpr std::size_t SEND_BATCH_CAPACITY = 1024;

struct SentBatch;
enum class SendFailure;

// Up to SEND_BATCH_CAPACITY datagrams to one destination. Each names bytes that stay where they
// are (a receive batch's slot, a frame buffer): nothing is copied. When segmentation is allowed,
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

  // Builds the messages for the datagrams from `from` on and before `until`, at most
  // MESSAGES_PER_SEND; a datagram before `singles_until` goes alone. Returns the number of
  // messages.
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
  std::array<mmsghdr, MESSAGES_PER_SEND> messages_{};
  std::array<Run, MESSAGES_PER_SEND> runs_{};
  std::array<Control, MESSAGES_PER_SEND> controls_{};
};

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
