// SPDX-License-Identifier: MIT
// Batched datagram receiving: one recvmmsg fills up to BATCH_SIZE message slots. With UDP
// coalescing (udp_offload.hpp) a message is a run of datagrams, split back into its datagrams:
// callers see datagrams either way. The system call never blocks; the loops wait for readiness
// with Asio (`async_wait`), so the waits stay cancellable like any other Asio operation.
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

#include "platform/anonymous_mapping.hpp"
#include "platform/udp_offload.hpp"

namespace quillon::net {

// Messages moved per recvmmsg call.
inline constexpr std::size_t BATCH_SIZE = 64;
// Messages per recvmmsg on a socket that coalesces, after a receive on that socket that held a
// coalesced run. Each may be a run of up to 64 KiB, and the slots it fills stay resident: 8
// bound that to 512 KiB per batch, and still take hundreds of WireGuard-sized datagrams per
// call (more did not take less CPU per datagram). After a receive of plain datagrams only (a
// sender that does not segment, which a socket on this host never sees coalesced), the next
// one asks for BATCH_SIZE again: 8 datagrams per call would multiply the calls, and the writes
// behind them.
inline constexpr std::size_t COALESCED_BATCH_SIZE = 8;
// Slots past the first COALESCED_BATCH_SIZE that coalesced runs filled (runs that arrived while
// a socket asked for BATCH_SIZE) and that a batch keeps resident until it gives them back: the
// next runs that arrive so land in pages already there, and a socket that goes back and forth
// between plain datagrams and runs costs no page faults and no system call to give them back
// per receive. Together with the first COALESCED_BATCH_SIZE, the slots that coalesced runs keep
// resident between receives stay within 1 MiB per batch.
inline constexpr std::size_t LINGERING_SLOTS = COALESCED_BATCH_SIZE;
// The most datagrams that one coalesced message is split into: the most segments that the
// system puts in one message (64 for runs it coalesced; a run that a sender on this host
// segmented arrives whole, up to 128 from Linux 6.9).
inline constexpr std::size_t MAX_COALESCED_SEGMENTS = 128;
// The most datagrams that one receive returns: BATCH_SIZE messages, each a coalesced run at
// worst (runs that arrive while a socket is asked for BATCH_SIZE after plain datagrams). Loops
// take a receive in windows of at most SEND_BATCH_CAPACITY (send_batch.hpp) datagrams.
inline constexpr std::size_t MAX_RECEIVED_DATAGRAMS = BATCH_SIZE * MAX_COALESCED_SEGMENTS;

// What the receives on one socket keep from one to the next: how many messages to ask for,
// after what that socket returned last. Kept beside the socket, whichever batch receives on it:
// a batch that serves several sockets must not let one socket's plain datagrams make it ask a
// coalescing socket for a whole batch of runs.
class CoalescingState {
 public:
  // Whether the socket coalesces (Offload::coalescing).
  explicit CoalescingState(bool coalescing = false) : coalescing_(coalescing) {}
  void set_coalescing(bool coalescing) { coalescing_ = coalescing; }

  // COALESCED_BATCH_SIZE on a socket that coalesces after a receive that held a coalesced run
  // (or before any), else BATCH_SIZE.
  std::size_t messages_to_ask() const {
    return coalescing_ && last_coalesced_ ? COALESCED_BATCH_SIZE : BATCH_SIZE;
  }
  void received(bool coalesced) { last_coalesced_ = coalesced; }

 private:
  bool coalescing_;
  bool last_coalesced_ = true;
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

// Message slots for received datagrams and their senders, allocated once. Every slot must hold
// the largest message, since nothing tells in advance which slot a large one will land in: the
// slots are reserved as one anonymous mapping, zero-filled by the system page by page as the
// datagrams first touch it, so that what stays resident follows the sizes actually carried (one
// page per slot for WireGuard-sized datagrams) instead of every slot in full. A message that
// the socket coalesced (UDP_GRO) is split into its datagrams, each with the message's sender;
// datagrams are numbered from 0 in the order of their arrival.
//
// Slots past the first COALESCED_BATCH_SIZE that coalesced runs of more than a page filled are
// held resident until release_slots gives them back (the server's workers call it on their
// tick), or until more than LINGERING_SLOTS of them are held at the start of a receive, which
// gives them back then.
class ReceiveBatch {
 public:
  // Slots that belong to no message, for a datagram that needs room behind it where it has none.
  static constexpr std::size_t SPARE_SLOTS = 4;

  // Slots of `slot_size` bytes; a coalesced message needs MAX_IPV6_PAYLOAD. Fails with the
  // system's error when the slots cannot be mapped.
  static std::expected<ReceiveBatch, std::error_code> create(std::size_t slot_size);

  // For a batch that receives on one socket only, which keeps that socket's CoalescingState
  // itself: whether the socket coalesces.
  void set_coalescing(bool coalescing) { own_.set_coalescing(coalescing); }

  // One recvmmsg on `fd` without waiting, asking for as many messages as `socket`, the socket's
  // state, says, which it then updates: the number of datagrams received (at least one, at most
  // MAX_RECEIVED_DATAGRAMS), or the error; std::errc::operation_would_block when none is
  // queued. A message of more than MAX_COALESCED_SEGMENTS segments, which the system never
  // makes, is cut to that many.
  std::expected<std::size_t, std::error_code> receive(int fd, CoalescingState& socket);
  // The same for a batch that receives on one socket only, with the state that it keeps.
  std::expected<std::size_t, std::error_code> receive(int fd) { return receive(fd, own_); }
  // The last receive took as many messages as it asked for: more may be queued.
  bool full() const;

  // Gives back to the system the slots that coalesced runs filled past the first
  // COALESCED_BATCH_SIZE. Only between batches: the datagrams of the last receive are then gone.
  void release_slots();

  // The received bytes of datagram i.
  std::span<std::uint8_t> datagram(std::size_t i) const;
  // Datagram i and the free bytes behind it that it may grow into: up to the end of its slot when
  // it ends its message, none when the next datagram of a coalesced message follows it.
  std::span<std::uint8_t> with_room(std::size_t i) const;
  asio::ip::udp::endpoint sender(std::size_t i) const;
  // Spare slot j (j < SPARE_SLOTS) of slot_size bytes.
  std::span<std::uint8_t> spare(std::size_t j) const;

 private:
  // The message headers, in the mapping ahead of the slots that they point into, so that a
  // batch moves as its mapping does and every pointer stays valid.
  struct Headers;

  friend asio::awaitable<std::expected<std::size_t, std::error_code>> receive_batch(
      asio::ip::udp::socket& socket, ReceiveBatch& batch, Pace pace);

  ReceiveBatch(os::AnonymousMapping mapping, std::size_t slot_size, std::size_t stride);
  Headers& headers() const;
  std::uint8_t* slot(std::size_t m) const;
  // The segment size of message m when the system coalesced it, else 0.
  std::size_t segment_size(std::size_t m) const;
  // The message that holds datagram i.
  std::size_t message_of(std::size_t i) const;

  os::AnonymousMapping mapping_;
  std::size_t slot_size_ = 0;
  std::size_t stride_ = 0;
  CoalescingState own_;
  // Bit m: slot m (from COALESCED_BATCH_SIZE on) holds a coalesced run of more than a page, or
  // did since it was last given back.
  std::uint64_t held_ = 0;
  std::size_t messages_received_ = 0;
  std::size_t call_size_ = BATCH_SIZE;  // messages asked for by the last receive
  mutable std::size_t cursor_ = 0;      // the message of the datagram looked up last
  // first_[m]: the number of message m's first datagram; first_[messages_received_] the count.
  std::array<std::size_t, BATCH_SIZE + 1> first_{};
  std::array<std::size_t, BATCH_SIZE> segments_{};  // segment size of a split message, else 0
};

// The pace after a batch that was or was not full (ReceiveBatch::full) and whose sending did or
// did not have to wait.
inline Pace next_pace(bool full, bool send_waited) {
  if (send_waited) return Pace::Go;
  return full ? Pace::Yield : Pace::Wait;
}

// Receives the next batch on `socket`, whose state is `coalescing`, at the given pace, waiting
// for readability whenever the socket is empty. Returns the number of datagrams received, or
// the error of the wait or of the receive; operation_aborted, without touching the socket
// again, once the task is cancelled.
asio::awaitable<std::expected<std::size_t, std::error_code>> receive_batch(
    asio::ip::udp::socket& socket, ReceiveBatch& batch, CoalescingState& coalescing, Pace pace);
// The same for a batch that receives on `socket` only, with the state that it keeps.
asio::awaitable<std::expected<std::size_t, std::error_code>> receive_batch(
    asio::ip::udp::socket& socket, ReceiveBatch& batch, Pace pace);

}  // namespace quillon::net
