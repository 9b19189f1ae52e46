// SPDX-License-Identifier: MIT
#include "platform/receive_batch.hpp"

#include <netinet/udp.h>

#include <algorithm>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <bit>
#include <cerrno>
#include <cstring>
#include <new>

#include "platform/asio_compat.hpp"
#include "platform/cancellation.hpp"
#include "platform/os_error.hpp"

namespace quillon::net {
namespace {

constexpr std::size_t PAGE = 4096;

constexpr std::size_t whole_pages(std::size_t bytes) {
  return (bytes + PAGE - 1) / PAGE * PAGE;
}

// Room for the segment size that the system reports with a coalesced message.
struct alignas(cmsghdr) Control {
  std::uint8_t bytes[CMSG_SPACE(sizeof(int))];
};

static_assert(BATCH_SIZE <= 64, "ReceiveBatch::held_ has a bit per message slot");

}  // namespace

struct ReceiveBatch::Headers {
  std::array<mmsghdr, BATCH_SIZE> messages{};
  std::array<iovec, BATCH_SIZE> iovecs{};
  std::array<sockaddr_storage, BATCH_SIZE> senders{};
  std::array<Control, BATCH_SIZE> controls{};
};

std::expected<ReceiveBatch, std::error_code> ReceiveBatch::create(std::size_t slot_size) {
  // Whole pages per slot, and one more: slots a plain power of two apart would all start in the
  // same few cache sets, and a batch would evict its own datagrams before sending them.
  const std::size_t stride = whole_pages(slot_size) + PAGE;
  auto mapping = os::AnonymousMapping::create(whole_pages(sizeof(Headers)) +
                                              stride * (BATCH_SIZE + SPARE_SLOTS));
  if (!mapping) return std::unexpected(mapping.error());
  return ReceiveBatch(std::move(*mapping), slot_size, stride);
}

ReceiveBatch::ReceiveBatch(os::AnonymousMapping mapping, std::size_t slot_size, std::size_t stride)
    : mapping_(std::move(mapping)), slot_size_(slot_size), stride_(stride) {
  // Every message header points at its own slot, iovec, sender and control storage, for good.
  Headers& h = *::new (mapping_.data()) Headers;
  for (std::size_t i = 0; i < BATCH_SIZE; ++i) {
    h.iovecs[i] = {slot(i), slot_size_};
    auto& header = h.messages[i].msg_hdr;
    header.msg_iov = &h.iovecs[i];
    header.msg_iovlen = 1;
    header.msg_name = &h.senders[i];
    header.msg_namelen = sizeof(sockaddr_storage);
    header.msg_control = h.controls[i].bytes;
    header.msg_controllen = sizeof(Control::bytes);
  }
}

ReceiveBatch::Headers& ReceiveBatch::headers() const {
  return *std::launder(reinterpret_cast<Headers*>(mapping_.data()));
}

std::uint8_t* ReceiveBatch::slot(std::size_t m) const {
  return mapping_.data() + whole_pages(sizeof(Headers)) + m * stride_;
}

std::expected<std::size_t, std::error_code> ReceiveBatch::receive(int fd, CoalescingState& socket) {
  auto& messages = headers().messages;
  // recvmmsg writes the lengths of the sender and of the control data back: give the entries it
  // used their full room again.
  for (std::size_t i = 0; i < messages_received_; ++i) {
    messages[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    messages[i].msg_hdr.msg_controllen = sizeof(Control::bytes);
  }
  if (static_cast<std::size_t>(std::popcount(held_)) > LINGERING_SLOTS) release_slots();
  messages_received_ = 0;
  cursor_ = 0;
  call_size_ = socket.messages_to_ask();
  int n = 0;
  for (;;) {
    n = ::recvmmsg(fd, messages.data(), static_cast<unsigned>(call_size_), MSG_DONTWAIT, nullptr);
    if (n > 0) break;
    if (n < 0 && errno == EINTR) continue;
    // recvmmsg returns 0 only for a batch of no entries: nothing was queued.
    return std::unexpected(n == 0 ? std::make_error_code(std::errc::operation_would_block)
                                  : os::last_error());
  }
  messages_received_ = static_cast<std::size_t>(n);
  std::size_t datagrams = 0;
  bool coalesced = false;
  for (std::size_t m = 0; m < messages_received_; ++m) {
    first_[m] = datagrams;
    const std::size_t length = messages[m].msg_len;
    const std::size_t segment = segment_size(m);
    if (segment == 0 || length <= segment) {
      segments_[m] = 0;
      ++datagrams;
    } else {
      segments_[m] = segment;
      datagrams += std::min((length + segment - 1) / segment, MAX_COALESCED_SEGMENTS);
      coalesced = true;
      if (m >= COALESCED_BATCH_SIZE && length > PAGE) held_ |= std::uint64_t{1} << m;
    }
  }
  first_[messages_received_] = datagrams;
  socket.received(coalesced);
  return datagrams;
}

void ReceiveBatch::release_slots() {
  // One call per range of consecutive slots held, from the second page of its first slot: the
  // first pages take every datagram of a page or less, and the next ones touch them again.
  while (held_ != 0) {
    const auto first = static_cast<std::size_t>(std::countr_zero(held_));
    const auto count = static_cast<std::size_t>(std::countr_one(held_ >> first));
    const std::size_t from = static_cast<std::size_t>(slot(first) - mapping_.data()) + PAGE;
    mapping_.discard(from, count * stride_ - PAGE);
    held_ &= count + first == 64 ? 0 : ~std::uint64_t{0} << (first + count);
  }
}

bool ReceiveBatch::full() const {
  return messages_received_ == call_size_;
}

std::size_t ReceiveBatch::segment_size(std::size_t m) const {
  msghdr& header = headers().messages[m].msg_hdr;
  for (cmsghdr* control = CMSG_FIRSTHDR(&header); control != nullptr;
       control = CMSG_NXTHDR(&header, control)) {
    if (control->cmsg_level != SOL_UDP || control->cmsg_type != UDP_GRO) continue;
    // An int; read as many bytes as the system wrote, in case it writes fewer.
    int size = 0;
    const std::size_t written = control->cmsg_len - CMSG_LEN(0);
    std::memcpy(&size, CMSG_DATA(control), std::min(written, sizeof size));
    return size > 0 ? static_cast<std::size_t>(size) : 0;
  }
  return 0;
}

std::size_t ReceiveBatch::message_of(std::size_t i) const {
  std::size_t m = cursor_ < messages_received_ && first_[cursor_] <= i ? cursor_ : 0;
  while (first_[m + 1] <= i) ++m;
  cursor_ = m;
  return m;
}

std::span<std::uint8_t> ReceiveBatch::datagram(std::size_t i) const {
  const std::size_t m = message_of(i);
  std::uint8_t* const start = slot(m);
  const std::size_t length = headers().messages[m].msg_len;
  const std::size_t segment = segments_[m];
  if (segment == 0) return {start, length};
  const std::size_t offset = (i - first_[m]) * segment;
  return {start + offset, std::min(segment, length - offset)};
}

std::span<std::uint8_t> ReceiveBatch::with_room(std::size_t i) const {
  const auto bytes = datagram(i);
  const std::size_t m = cursor_;
  if (i + 1 < first_[m + 1]) return bytes;
  std::uint8_t* const slot_end = slot(m) + slot_size_;
  return {bytes.data(), static_cast<std::size_t>(slot_end - bytes.data())};
}

asio::ip::udp::endpoint ReceiveBatch::sender(std::size_t i) const {
  const std::size_t m = message_of(i);
  const auto& h = headers();
  asio::ip::udp::endpoint sender;
  const std::size_t length =
      std::min<std::size_t>(h.messages[m].msg_hdr.msg_namelen, sender.capacity());
  std::memcpy(sender.data(), &h.senders[m], length);
  sender.resize(length);
  return sender;
}

std::span<std::uint8_t> ReceiveBatch::spare(std::size_t j) const {
  return {slot(BATCH_SIZE + j), slot_size_};
}

asio::awaitable<std::expected<std::size_t, std::error_code>> receive_batch(
    asio::ip::udp::socket& socket, ReceiveBatch& batch, CoalescingState& coalescing, Pace pace) {
  if (pace == Pace::Yield) co_await asio::post(socket.get_executor(), use_nothrow);
  for (;;) {
    if (pace == Pace::Wait) {
      const auto [error] = co_await socket.async_wait(asio::socket_base::wait_read, use_nothrow);
      if (error) co_return std::unexpected(error);
    }
    if (cancelled(co_await asio::this_coro::cancellation_state)) {
      co_return std::unexpected(make_error_code(asio::error::operation_aborted));
    }
    auto received = batch.receive(socket.native_handle(), coalescing);
    if (received || received.error() != std::errc::operation_would_block) co_return received;
    pace = Pace::Wait;
  }
}

asio::awaitable<std::expected<std::size_t, std::error_code>> receive_batch(
    asio::ip::udp::socket& socket, ReceiveBatch& batch, Pace pace) {
  return receive_batch(socket, batch, batch.own_, pace);
}

}  // namespace quillon::net
