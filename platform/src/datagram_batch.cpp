#include "platform/datagram_batch.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/asio_compat.hpp"
#include "platform/cancellation.hpp"

namespace quillon::net {
namespace {

constexpr std::size_t PAGE = 4096;

std::error_code errno_error(int code) {
  if (code == EWOULDBLOCK) return std::make_error_code(std::errc::operation_would_block);
  return {code, std::system_category()};
}

}  // namespace

std::expected<ReceiveBatch, std::error_code> ReceiveBatch::create(std::size_t slot_size,
                                                                  std::size_t offset) {
  // Whole pages per slot, and one more: slots a plain power of two apart would all start in the
  // same few cache sets, and a batch would evict its own datagrams before sending them.
  const std::size_t stride = (slot_size + PAGE - 1) / PAGE * PAGE + PAGE;
  void* mapping = ::mmap(nullptr, stride * BATCH_SIZE, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mapping == MAP_FAILED) return std::unexpected(errno_error(errno));
  // Huge pages would make whole megabytes resident for the first datagrams.
  ::madvise(mapping, stride * BATCH_SIZE, MADV_NOHUGEPAGE);
  return ReceiveBatch(static_cast<std::uint8_t*>(mapping), slot_size, std::min(offset, slot_size),
                      stride);
}

ReceiveBatch::ReceiveBatch(std::uint8_t* slots, std::size_t slot_size, std::size_t offset,
                           std::size_t stride)
    : slots_(slots), slot_size_(slot_size), offset_(offset), stride_(stride) {
  link();
}

ReceiveBatch::ReceiveBatch(ReceiveBatch&& other) noexcept
    : slots_(std::exchange(other.slots_, nullptr)),
      slot_size_(other.slot_size_),
      offset_(other.offset_),
      stride_(other.stride_),
      received_(std::exchange(other.received_, 0)),
      messages_(other.messages_),
      senders_(other.senders_) {
  link();
}

ReceiveBatch& ReceiveBatch::operator=(ReceiveBatch&& other) noexcept {
  if (this != &other) {
    release();
    slots_ = std::exchange(other.slots_, nullptr);
    slot_size_ = other.slot_size_;
    offset_ = other.offset_;
    stride_ = other.stride_;
    received_ = std::exchange(other.received_, 0);
    messages_ = other.messages_;
    senders_ = other.senders_;
    link();
  }
  return *this;
}

ReceiveBatch::~ReceiveBatch() {
  release();
}

void ReceiveBatch::release() {
  if (slots_ != nullptr) ::munmap(slots_, stride_ * BATCH_SIZE);
  slots_ = nullptr;
}

void ReceiveBatch::link() {
  for (std::size_t i = 0; i < BATCH_SIZE; ++i) {
    iovecs_[i] = {slots_ + i * stride_ + offset_, slot_size_ - offset_};
    auto& header = messages_[i].msg_hdr;
    header.msg_iov = &iovecs_[i];
    header.msg_iovlen = 1;
    header.msg_name = &senders_[i];
    if (i >= received_) header.msg_namelen = sizeof(sockaddr_storage);
  }
}

std::expected<std::size_t, std::error_code> ReceiveBatch::receive(int fd) {
  // recvmmsg writes the sender's length back: give the entries it used their full room again.
  for (std::size_t i = 0; i < received_; ++i) {
    messages_[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
  }
  received_ = 0;
  for (;;) {
    const int n = ::recvmmsg(fd, messages_.data(), BATCH_SIZE, MSG_DONTWAIT, nullptr);
    if (n > 0) {
      received_ = static_cast<std::size_t>(n);
      return received_;
    }
    if (n < 0 && errno == EINTR) continue;
    // recvmmsg returns 0 only for a batch of no entries: nothing was queued.
    return std::unexpected(n == 0 ? errno_error(EWOULDBLOCK) : errno_error(errno));
  }
}

std::span<std::uint8_t> ReceiveBatch::slot(std::size_t i) const {
  return {slots_ + i * stride_, slot_size_};
}

std::span<std::uint8_t> ReceiveBatch::datagram(std::size_t i) const {
  return {slots_ + i * stride_ + offset_, messages_[i].msg_len};
}

asio::ip::udp::endpoint ReceiveBatch::sender(std::size_t i) const {
  asio::ip::udp::endpoint sender;
  const std::size_t length =
      std::min<std::size_t>(messages_[i].msg_hdr.msg_namelen, sender.capacity());
  std::memcpy(sender.data(), &senders_[i], length);
  sender.resize(length);
  return sender;
}

void SendBatch::clear(const asio::ip::udp::endpoint& destination) {
  size_ = 0;
  destination_ = destination;
  connected_ = false;
}

void SendBatch::clear() {
  size_ = 0;
  connected_ = true;
}

void SendBatch::add(std::span<const std::uint8_t> datagram) {
  // The system reads the bytes only: the cast is for iovec's field type.
  iovecs_[size_] = {const_cast<std::uint8_t*>(datagram.data()), datagram.size()};
  auto& message = messages_[size_];
  message = {};
  message.msg_hdr.msg_iov = &iovecs_[size_];
  message.msg_hdr.msg_iovlen = 1;
  if (!connected_) {
    message.msg_hdr.msg_name = destination_.data();
    message.msg_hdr.msg_namelen = static_cast<socklen_t>(destination_.size());
  }
  ++size_;
}

std::span<const std::uint8_t> SendBatch::datagram(std::size_t i) const {
  return {static_cast<const std::uint8_t*>(iovecs_[i].iov_base), iovecs_[i].iov_len};
}

std::expected<std::size_t, std::error_code> SendBatch::send(int fd, std::size_t from,
                                                            std::size_t count) {
  for (;;) {
    const int n =
        ::sendmmsg(fd, messages_.data() + from, static_cast<unsigned>(count), MSG_DONTWAIT);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n < 0 && errno == EINTR) continue;
    return std::unexpected(n == 0 ? errno_error(EWOULDBLOCK) : errno_error(errno));
  }
}

asio::awaitable<std::expected<std::size_t, std::error_code>> receive_batch(
    asio::ip::udp::socket& socket, ReceiveBatch& batch, Pace pace) {
  if (pace == Pace::Yield) co_await asio::post(socket.get_executor(), use_nothrow);
  for (;;) {
    if (pace == Pace::Wait) {
      const auto [error] = co_await socket.async_wait(asio::socket_base::wait_read, use_nothrow);
      if (error) co_return std::unexpected(error);
    }
    if (cancelled(co_await asio::this_coro::cancellation_state)) {
      co_return std::unexpected(make_error_code(asio::error::operation_aborted));
    }
    auto received = batch.receive(socket.native_handle());
    if (received || received.error() != std::errc::operation_would_block) co_return received;
    pace = Pace::Wait;
  }
}

asio::awaitable<SentBatch> send_batch(asio::ip::udp::socket& socket, SendBatch& batch,
                                      SendFailure on_failure) {
  SentBatch result;
  // sendmmsg stops at the first datagram that fails and, having sent some, drops that error;
  // an error that the socket held for an earlier datagram (a refusal) is then lost with it. So
  // after a short count the next datagram goes alone, to learn its own outcome.
  bool alone = false;
  while (result.done < batch.size()) {
    const std::size_t left = batch.size() - result.done;
    const auto sent = batch.send(socket.native_handle(), result.done, alone ? 1 : left);
    if (sent) {
      alone = !alone && *sent < left;
      result.done += *sent;
      continue;
    }
    if (sent.error() == std::errc::operation_would_block) {
      result.waited = true;
      auto [error] = co_await socket.async_wait(asio::socket_base::wait_write, use_nothrow);
      if (!error && cancelled(co_await asio::this_coro::cancellation_state)) {
        error = asio::error::operation_aborted;
      }
      if (error) {
        result.error = error;
        co_return result;
      }
      continue;
    }
    if (on_failure == SendFailure::Stop) {
      result.error = sent.error();
      co_return result;
    }
    ++result.done;
    ++result.dropped;
    result.drop_error = sent.error();
    alone = false;
  }
  co_return result;
}

}  // namespace quillon::net
