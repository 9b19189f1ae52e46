// SPDX-License-Identifier: MIT
#include "platform/datagram_batch.hpp"

#include <netinet/udp.h>
#include <sys/mman.h>

#include <algorithm>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/address.hpp"
#include "platform/asio_compat.hpp"
#include "platform/cancellation.hpp"
#include "platform/log.hpp"
#include "platform/os_error.hpp"

namespace quillon::net {
namespace {

// Moves UDP datagrams in batches, letting the kernel merge them on receipt (UDP_GRO) and cut them
// apart on sending (UDP_SEGMENT). ReceiveBatch owns a mapping of slots; receive fills it and
// builds an index from datagram numbers to messages, which the accessors read until the next
// receive. SendBatch only points at the caller's bytes: after clear and add, plan groups datagrams
// into messages and send_messages passes them on. The two coroutines add waiting and cancellation,
// and send_batch also plans again when segmentation is refused.
constexpr std::string_view TARGET = "platform::datagram_batch";
constexpr std::size_t PAGE = 4096;

std::error_code errno_error(int code) {
  if (code == EWOULDBLOCK) return std::make_error_code(std::errc::operation_would_block);
  return {code, std::system_category()};
}

}  // namespace

std::expected<ReceiveBatch, std::error_code> ReceiveBatch::create(std::size_t slot_size) {
  // Whole pages per slot, and one more: slots a plain power of two apart would all start in the
  // same few cache sets, and a batch would evict its own datagrams before sending them.
  const std::size_t stride = (slot_size + PAGE - 1) / PAGE * PAGE + PAGE;
  // With 2048-byte slots the stride is 8192: one page after rounding up, plus one. The slots from
  // BATCH_SIZE on are the spares, which receive does not fill.
  const std::size_t length = stride * (BATCH_SIZE + SPARE_SLOTS);
  void* mapping = ::mmap(nullptr, length, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mapping == MAP_FAILED) return std::unexpected(errno_error(errno));
  // Huge pages would make whole megabytes resident for the first datagrams.
  ::madvise(mapping, length, MADV_NOHUGEPAGE);
  return ReceiveBatch(static_cast<std::uint8_t*>(mapping), slot_size, stride);
}

ReceiveBatch::ReceiveBatch(std::uint8_t* slots, std::size_t slot_size, std::size_t stride)
    : slots_(slots), slot_size_(slot_size), stride_(stride) {
  link();
}

// The copied headers still point at the other object's iovecs, senders and controls; link aims
// them at this one's. The source keeps no slots and no received messages.
ReceiveBatch::ReceiveBatch(ReceiveBatch&& other) noexcept
    : slots_(std::exchange(other.slots_, nullptr)),
      slot_size_(other.slot_size_),
      stride_(other.stride_),
      coalescing_(other.coalescing_),
      last_coalesced_(other.last_coalesced_),
      release_first_(std::exchange(other.release_first_, BATCH_SIZE)),
      release_end_(std::exchange(other.release_end_, 0)),
      messages_received_(std::exchange(other.messages_received_, 0)),
      call_size_(other.call_size_),
      messages_(other.messages_),
      senders_(other.senders_),
      controls_(other.controls_),
      first_(other.first_),
      segments_(other.segments_) {
  link();
}

ReceiveBatch& ReceiveBatch::operator=(ReceiveBatch&& other) noexcept {
  if (this != &other) {
    // The old mapping must go first, while stride_ still gives its length.
    release();
    slots_ = std::exchange(other.slots_, nullptr);
    slot_size_ = other.slot_size_;
    stride_ = other.stride_;
    coalescing_ = other.coalescing_;
    last_coalesced_ = other.last_coalesced_;
    release_first_ = std::exchange(other.release_first_, BATCH_SIZE);
    release_end_ = std::exchange(other.release_end_, 0);
    messages_received_ = std::exchange(other.messages_received_, 0);
    call_size_ = other.call_size_;
    cursor_ = 0;
    messages_ = other.messages_;
    senders_ = other.senders_;
    controls_ = other.controls_;
    first_ = other.first_;
    segments_ = other.segments_;
    link();
  }
  return *this;
}

ReceiveBatch::~ReceiveBatch() {
  release();
}

void ReceiveBatch::release() {
  if (slots_ != nullptr) ::munmap(slots_, stride_ * (BATCH_SIZE + SPARE_SLOTS));
  slots_ = nullptr;
}

void ReceiveBatch::link() {
  for (std::size_t i = 0; i < BATCH_SIZE; ++i) {
    iovecs_[i] = {slots_ + i * stride_, slot_size_};
    auto& header = messages_[i].msg_hdr;
    header.msg_iov = &iovecs_[i];
    header.msg_iovlen = 1;
    header.msg_name = &senders_[i];
    header.msg_control = controls_[i].bytes;
    // An entry that holds a received message keeps the lengths the kernel wrote, because sender
    // and segment_size still read them after a move.
    if (i >= messages_received_) {
      header.msg_namelen = sizeof(sockaddr_storage);
      header.msg_controllen = sizeof(Control::bytes);
    }
  }
}

std::expected<std::size_t, std::error_code> ReceiveBatch::receive(int fd) {
  // recvmmsg writes the lengths of the sender and of the control data back: give the entries it
  // used their full room again.
  for (std::size_t i = 0; i < messages_received_; ++i) {
    messages_[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    messages_[i].msg_hdr.msg_controllen = sizeof(Control::bytes);
  }
  // Done here and not at the end of the last call, because the spans handed out for that batch
  // point into these slots.
  release_coalesced_slots();
  messages_received_ = 0;
  cursor_ = 0;
  // A coalesced message can hold many datagrams, so once such messages appear the next call asks
  // for fewer; a call that brings none returns to the full size.
  call_size_ = coalescing_ && last_coalesced_ ? COALESCED_BATCH_SIZE : BATCH_SIZE;
  int n = 0;
  for (;;) {
    n = ::recvmmsg(fd, messages_.data(), static_cast<unsigned>(call_size_), MSG_DONTWAIT, nullptr);
    if (n > 0) break;
    if (n < 0 && errno == EINTR) continue;
    // recvmmsg returns 0 only for a batch of no entries: nothing was queued.
    return std::unexpected(n == 0 ? errno_error(EWOULDBLOCK) : errno_error(errno));
  }
  messages_received_ = static_cast<std::size_t>(n);
  std::size_t datagrams = 0;
  last_coalesced_ = false;
  for (std::size_t m = 0; m < messages_received_; ++m) {
    // Number of the first datagram in message m. Messages of 1, 3 and 1 datagrams give 0, 1, 4
    // and, as the closing entry, the total 5.
    first_[m] = datagrams;
    const std::size_t length = messages_[m].msg_len;
    const std::size_t segment = segment_size(m);
    // Zero in segments_ marks a message that is a single datagram. This branch also counts an
    // empty message as one datagram, where the division below would give none.
    if (segment == 0 || length <= segment) {
      segments_[m] = 0;
      ++datagrams;
    } else {
      segments_[m] = segment;
      // Rounds up for a short last datagram: 3000 bytes in segments of 1200 make three, of 1200,
      // 1200 and 600 bytes.
      datagrams += std::min((length + segment - 1) / segment, MAX_COALESCED_SEGMENTS);
      last_coalesced_ = true;
      // The smaller batch that follows a coalesced one does not reach these slots, so their pages
      // would stay resident unused. A message of up to PAGE bytes touches just one page and is
      // left alone.
      if (m >= COALESCED_BATCH_SIZE && length > PAGE) {
        release_first_ = std::min(release_first_, m);
        release_end_ = m + 1;
      }
    }
  }
  first_[messages_received_] = datagrams;
  return datagrams;
}

void ReceiveBatch::release_coalesced_slots() {
  if (release_first_ < release_end_) {
    // Zero-filled again page by page when next touched.
    ::madvise(slots_ + release_first_ * stride_, (release_end_ - release_first_) * stride_,
              MADV_DONTNEED);
  }
  // This is the empty range: first lies above any message index, so the first std::min in receive
  // replaces it.
  release_first_ = BATCH_SIZE;
  release_end_ = 0;
}

// Compares with what the last call asked for, which may be less than BATCH_SIZE; a full batch
// hints that more is queued.
bool ReceiveBatch::full() const {
  return messages_received_ == call_size_;
}

std::size_t ReceiveBatch::segment_size(std::size_t m) const {
  // The CMSG macros work on a non-const header; nothing is written through it.
  msghdr& header = const_cast<mmsghdr&>(messages_[m]).msg_hdr;
  for (cmsghdr* control = CMSG_FIRSTHDR(&header); control != nullptr;
       control = CMSG_NXTHDR(&header, control)) {
    if (control->cmsg_level != SOL_UDP || control->cmsg_type != UDP_GRO) continue;
    // An int; read as many bytes as the system wrote, in case it writes fewer.
    int size = 0;
    // cmsg_len includes the control header, so taking off CMSG_LEN(0) leaves the payload's size.
    const std::size_t written = control->cmsg_len - CMSG_LEN(0);
    std::memcpy(&size, CMSG_DATA(control), std::min(written, sizeof size));
    return size > 0 ? static_cast<std::size_t>(size) : 0;
  }
  return 0;
}

// Resumes at the message found last time unless i lies before it, so reading in ascending order
// walks the index once. With first_ at 0, 1, 4, 5, datagram 3 is in message 1. The index i must be
// below the count that receive returned, since the closing entry is what stops the search.
std::size_t ReceiveBatch::message_of(std::size_t i) const {
  std::size_t m = cursor_ < messages_received_ && first_[cursor_] <= i ? cursor_ : 0;
  while (first_[m + 1] <= i) ++m;
  cursor_ = m;
  return m;
}

std::span<std::uint8_t> ReceiveBatch::datagram(std::size_t i) const {
  const std::size_t m = message_of(i);
  std::uint8_t* const start = slots_ + m * stride_;
  const std::size_t length = messages_[m].msg_len;
  const std::size_t segment = segments_[m];
  if (segment == 0) return {start, length};
  const std::size_t offset = (i - first_[m]) * segment;
  // The last datagram may be shorter: number 2 of a 3000-byte message in segments of 1200 starts
  // at 2400 and has 600 bytes.
  return {start + offset, std::min(segment, length - offset)};
}

std::span<std::uint8_t> ReceiveBatch::with_room(std::size_t i) const {
  const auto bytes = datagram(i);
  // datagram has just left cursor_ at the message that holds i.
  const std::size_t m = cursor_;
  // Only the last datagram of a message may grow to the end of the slot; right behind any other
  // lie the bytes of the next one.
  if (i + 1 < first_[m + 1]) return bytes;
  std::uint8_t* const slot_end = slots_ + m * stride_ + slot_size_;
  return {bytes.data(), static_cast<std::size_t>(slot_end - bytes.data())};
}

asio::ip::udp::endpoint ReceiveBatch::sender(std::size_t i) const {
  const std::size_t m = message_of(i);
  asio::ip::udp::endpoint sender;
  const std::size_t length =
      std::min<std::size_t>(messages_[m].msg_hdr.msg_namelen, sender.capacity());
  std::memcpy(sender.data(), &senders_[m], length);
  sender.resize(length);
  return sender;
}

// These slots lie past the ones recvmmsg writes and receive discards, so their contents survive a
// receive. The index j must be below SPARE_SLOTS.
std::span<std::uint8_t> ReceiveBatch::spare(std::size_t j) const {
  return {slots_ + (BATCH_SIZE + j) * stride_, slot_size_};
}

void SendBatch::clear(const asio::ip::udp::endpoint& destination) {
  size_ = 0;
  destination_ = destination;
  connected_ = false;
  const auto address = destination.address();
  // A v4-mapped address is sent over IPv4, so it gets the IPv4 bound although the endpoint is an
  // IPv6 one.
  const bool ipv6_path = address.is_v6() && !address.to_v6().is_v4_mapped();
  limits_.max_bytes = ipv6_path ? MAX_IPV6_PAYLOAD : MAX_IPV4_PAYLOAD;
}

void SendBatch::clear() {
  size_ = 0;
  connected_ = true;
  // The peer's family is not known here: the smaller bound holds for both.
  limits_.max_bytes = MAX_IPV4_PAYLOAD;
}

// Keeps a pointer and no copy, so the bytes must stay in place until the batch is sent. The caller
// must not add more datagrams than the arrays have room for.
void SendBatch::add(std::span<const std::uint8_t> datagram) {
  // The system reads the bytes only: the cast is for iovec's field type.
  iovecs_[size_] = {const_cast<std::uint8_t*>(datagram.data()), datagram.size()};
  sent_lengths_[size_] = 0;
  ++size_;
}

std::span<const std::uint8_t> SendBatch::datagram(std::size_t i) const {
  return {static_cast<const std::uint8_t*>(iovecs_[i].iov_base), iovecs_[i].iov_len};
}

// Builds up to BATCH_SIZE messages from the datagrams in [from, until) and returns their number;
// runs_ records which datagrams each one covers. Datagrams below singles_until get a message each.
// A run is a stretch of neighbours in iovecs_, so a message needs only its first entry and a
// count: runs of 5 and 1 from datagram 0 become {0, 5} and {5, 1}.
std::size_t SendBatch::plan(std::size_t from, std::size_t singles_until, std::size_t until) {
  std::size_t m = 0;
  std::size_t i = from;
  while (i < until && m < BATCH_SIZE) {
    std::size_t count = 1;
    if (segmentation_ && i >= singles_until) {
      count = run_length(std::span(iovecs_).subspan(i, until - i), limits_);
    }
    runs_[m] = {i, count};
    auto& message = messages_[m];
    message = {};
    message.msg_hdr.msg_iov = &iovecs_[i];
    message.msg_hdr.msg_iovlen = count;
    if (!connected_) {
      message.msg_hdr.msg_name = destination_.data();
      message.msg_hdr.msg_namelen = static_cast<socklen_t>(destination_.size());
    }
    if (count > 1) {
      // The segment size: the run's first datagram; the system cuts the rest at that size.
      auto& control = controls_[m];
      message.msg_hdr.msg_control = control.bytes;
      message.msg_hdr.msg_controllen = sizeof control.bytes;
      cmsghdr* header = CMSG_FIRSTHDR(&message.msg_hdr);
      header->cmsg_level = SOL_UDP;
      header->cmsg_type = UDP_SEGMENT;
      header->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      const auto segment = static_cast<std::uint16_t>(iovecs_[i].iov_len);
      std::memcpy(CMSG_DATA(header), &segment, sizeof segment);
    }
    i += count;
    ++m;
  }
  return m;
}

// Returns datagrams, not messages, and may cover fewer than count: one plan is sent, and the
// system may take only part of it.
std::expected<std::size_t, std::error_code> SendBatch::send(int fd, std::size_t from,
                                                            std::size_t count) {
  for (;;) {
    const std::size_t messages = plan(from, 0, std::min(size_, from + count));
    const auto sent = send_messages(fd, 0, messages);
    if (sent) {
      std::size_t datagrams = 0;
      for (std::size_t m = 0; m < *sent; ++m) datagrams += runs_[m].count;
      return datagrams;
    }
    // An error means that no message went, so it belongs to runs_[0]. A refusal changes limits_ or
    // segmentation_, so the next round plans differently.
    if (sent.error() == std::errc::operation_would_block ||
        !segmentation_refused(fd, runs_[0], sent.error())) {
      return std::unexpected(sent.error());
    }
  }
}

std::expected<std::size_t, std::error_code> SendBatch::send_messages(int fd, std::size_t first,
                                                                     std::size_t count) {
  int n = 0;
  for (;;) {
    n = send_(fd, messages_.data() + first, static_cast<unsigned>(count), MSG_DONTWAIT);
    if (n > 0) break;
    if (n < 0 && errno == EINTR) continue;
    return std::unexpected(n == 0 ? errno_error(EWOULDBLOCK) : errno_error(errno));
  }
  for (std::size_t m = first; m < first + static_cast<std::size_t>(n); ++m) {
    // The kernel reports one length per message, which is dealt out in order: 2500 bytes over
    // datagrams of 1200, 1200 and 600 give 1200, 1200 and 100.
    std::size_t reported = messages_[m].msg_len;
    for (std::size_t i = runs_[m].first; i < runs_[m].first + runs_[m].count; ++i) {
      const std::size_t share = std::min(reported, iovecs_[i].iov_len);
      sent_lengths_[i] = static_cast<std::uint32_t>(share);
      reported -= share;
    }
  }
  return static_cast<std::size_t>(n);
}

namespace {

// The address `fd` is bound to, for the log lines.
asio::ip::udp::endpoint bound_address(int fd) {
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  asio::ip::udp::endpoint local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) == 0 &&
      length <= local.capacity()) {
    std::memcpy(local.data(), &bound, length);
    local.resize(length);
  }
  return local;
}

}  // namespace

bool SendBatch::segmentation_refused(int fd, const Run& run, const std::error_code& error) {
  // A single datagram carries no UDP_SEGMENT, so its error has another cause.
  if (run.count < 2) return false;
  // The path's MTU is smaller than the segments: Linux reports EMSGSIZE, before 5.x EINVAL.
  if (error == std::errc::message_size || error == std::errc::invalid_argument) {
    const std::size_t segment = iovecs_[run.first].iov_len;
    // A refusal at 1400 bytes leaves 1399 as the largest segment. Later refusals can only lower it
    // further, and just the first is logged.
    limits_.max_segment_size = std::min(limits_.max_segment_size, segment - 1);
    if (!told_smaller_) {
      told_smaller_ = true;
      LOG_INFO(TARGET,
               "UDP segmentation offload refused {}-byte segments on the socket bound to {}: {}; "
               "sending datagrams of that size and larger unsegmented from now on",
               segment, format_endpoint(bound_address(fd)), os::error_text(error));
    }
    return true;
  }
  // EIO: the route's device cannot checksum the segments (no checksum offload), or the path
  // transforms them (IPsec); EOPNOTSUPP: no support at all.
  if (error == std::errc::io_error || error == std::errc::operation_not_supported) {
    // Neither form of clear turns this on again, so it holds for later batches in this object too.
    segmentation_ = false;
    if (!told_off_) {
      told_off_ = true;
      LOG_INFO(TARGET,
               "UDP segmentation offload failed on the socket bound to {}: {}; sending its "
               "datagrams unsegmented from now on",
               format_endpoint(bound_address(fd)), os::error_text(error));
    }
    return true;
  }
  return false;
}

asio::awaitable<std::expected<std::size_t, std::error_code>> receive_batch(
    asio::ip::udp::socket& socket, ReceiveBatch& batch, Pace pace) {
  // Yield lets other work on the executor run before the next batch is taken.
  if (pace == Pace::Yield) co_await asio::post(socket.get_executor(), use_nothrow);
  for (;;) {
    if (pace == Pace::Wait) {
      const auto [error] = co_await socket.async_wait(asio::socket_base::wait_read, use_nothrow);
      if (error) co_return std::unexpected(error);
    }
    // Checked before the socket is read, so that a cancelled call takes no datagrams that nobody
    // would then handle.
    if (cancelled(co_await asio::this_coro::cancellation_state)) {
      co_return std::unexpected(make_error_code(asio::error::operation_aborted));
    }
    auto received = batch.receive(socket.native_handle());
    if (received || received.error() != std::errc::operation_would_block) co_return received;
    // Nothing was queued: from here on wait for readiness, whatever pace the caller chose.
    pace = Pace::Wait;
  }
}

// result.done counts the datagrams settled, sent or dropped, and is where the next plan starts.
// When the function stops early, error is set and done is the number of the first datagram not
// settled.
asio::awaitable<SentBatch> send_batch(asio::ip::udp::socket& socket, SendBatch& batch,
                                      SendFailure on_failure) {
  SentBatch result;
  const int fd = socket.native_handle();
  // Messages planned from datagram `result.done` on, and the next of them to send.
  std::size_t planned = 0;
  std::size_t next = 0;
  std::size_t singles_until = 0;
  // sendmmsg stops at the first message that fails and, having sent some, drops that error;
  // an error that the socket held for an earlier datagram (a refusal) is then lost with it. So
  // after a short count the next message goes alone, to learn its own outcome.
  bool alone = false;
  while (result.done < batch.size()) {
    // After a short count the rest of the plan still holds, so planning happens only when it is
    // used up or both indexes were reset to zero.
    if (next == planned) {
      planned = batch.plan(result.done, singles_until, batch.size());
      next = 0;
    }
    const std::size_t left = planned - next;
    const auto sent = batch.send_messages(fd, next, alone ? 1 : left);
    if (sent) {
      // With 10 messages left and 4 sent, the fifth goes alone; if it succeeds, the other 5 go
      // together again.
      alone = !alone && *sent < left;
      for (std::size_t m = next; m < next + *sent; ++m) result.done += batch.runs_[m].count;
      next += *sent;
      continue;
    }
    if (sent.error() == std::errc::operation_would_block) {
      result.waited = true;
      auto [error] = co_await socket.async_wait(asio::socket_base::wait_write, use_nothrow);
      // The wait can end without an error although cancellation was requested meanwhile.
      if (!error && cancelled(co_await asio::this_coro::cancellation_state)) {
        error = asio::error::operation_aborted;
      }
      if (error) {
        result.error = error;
        co_return result;
      }
      // The plan and next are unchanged, so the same message is tried again.
      continue;
    }
    const SendBatch::Run run = batch.runs_[next];
    alone = false;
    if (batch.segmentation_refused(fd, run, sent.error())) {
      planned = next = 0;  // planned again from the refused run on, unsegmented
      continue;
    }
    if (on_failure == SendFailure::Stop) {
      result.error = sent.error();
      co_return result;
    }
    // The error does not tell which datagram of the run caused it. The run is planned again with
    // one message each, so only datagrams that fail by themselves are dropped.
    if (run.count > 1) {
      singles_until = run.first + run.count;
      planned = next = 0;
      continue;
    }
    // The failed message is a single datagram here: step over it and keep the latest such error.
    ++result.done;
    ++next;
    ++result.dropped;
    result.drop_error = sent.error();
  }
  co_return result;
}

}  // namespace quillon::net
