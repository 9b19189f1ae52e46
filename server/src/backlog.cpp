// SPDX-License-Identifier: MIT
#include "backlog.hpp"

#include <sys/socket.h>

#include <cerrno>

#include "platform/asio_compat.hpp"

namespace quillon::server {

// Keeps datagrams back to back in one byte buffer, with an entry giving each one's offset and
// length, and sends them in order from first_. Sent entries stay stored until keep finds nothing
// pending and resets everything, so their bytes still count towards MAX_BYTES while their number
// no longer counts towards MAX_DATAGRAMS.
bool Backlog::keep(const asio::ip::udp::endpoint& to, std::span<const std::uint8_t> datagram,
                   std::size_t plain_length) {
  if (empty()) {
    entries_.clear();
    bytes_.clear();
    first_ = 0;
  }
  if (entries_.size() - first_ >= MAX_DATAGRAMS || bytes_.size() + datagram.size() > MAX_BYTES) {
    return false;
  }
  entries_.push_back({to, static_cast<std::uint32_t>(bytes_.size()),
                      static_cast<std::uint32_t>(datagram.size()),
                      static_cast<std::uint32_t>(plain_length)});
  bytes_.insert(bytes_.end(), datagram.begin(), datagram.end());
  return true;
}

bool Backlog::send(int fd, stats::TrafficSnapshot& tally) {
  for (; first_ < entries_.size(); ++first_) {
    Entry& entry = entries_[first_];
    // The address is worked out only here, from the offset, because a later keep may reallocate
    // bytes_.
    iovec bytes{bytes_.data() + entry.offset, entry.length};
    mmsghdr message{};
    message.msg_hdr.msg_name = entry.to.data();
    message.msg_hdr.msg_namelen = static_cast<socklen_t>(entry.to.size());
    message.msg_hdr.msg_iov = &bytes;
    message.msg_hdr.msg_iovlen = 1;
    int sent = 0;
    do {
      sent = send_(fd, &message, 1, MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    // first_ still points at this entry, so the next send starts with it again. Any other error
    // drops the entry and moves on.
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    if (sent < 0) {
      tally.dropped(stats::Drop::SendFailure);
    } else {
      tally.delivered(stats::Way::ToClient, 1, entry.plain_length);
    }
  }
  return true;
}

std::size_t Backlog::clear() {
  const std::size_t dropped = entries_.size() - first_;
  first_ = entries_.size();
  return dropped;
}

asio::awaitable<void> Backlog::cleared() {
  co_await cleared_.async_wait(net::use_nothrow);
}

}  // namespace quillon::server
