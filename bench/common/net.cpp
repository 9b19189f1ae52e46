// SPDX-License-Identifier: MIT
#include "common/net.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sock_diag.h>
#include <netinet/udp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace quillon::bench {

// Wraps the Linux socket calls for addresses, descriptors, options and batched datagrams. Failures
// of the basic calls come back as values built from errno, while best-effort options report false,
// zero or nothing. A DatagramBatch is reset, filled by recvmmsg, then turned round with set_reply
// or prepared with set_send, and its messages go to send_all. It must be reset before the next
// receive, because both the kernel and the send setters change the message headers. Segmentation
// on sending and coalescing on receiving both travel as UDP control messages.
std::uint16_t SocketAddress::port() const {
  if (family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
  if (family() == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
  }
  return 0;
}

std::expected<SocketAddress, std::string> make_address(std::string_view ip, std::uint16_t port) {
  SocketAddress address;
  // inet_pton needs a terminated string, which a string_view doesn't promise.
  const std::string text(ip);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address.storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
  if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    address.length = sizeof(sockaddr_in);
    return address;
  }
  if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    address.length = sizeof(sockaddr_in6);
    return address;
  }
  return std::unexpected("not an IP address: " + text);
}

// For "[::1]:9000" the "]:" is at index 4, so the host is "::1" and the port text starts at index
// 6. Without brackets the last colon splits the text.
std::expected<SocketAddress, std::string> parse_endpoint(std::string_view text) {
  std::string_view host;
  std::string_view port_text;
  if (text.starts_with('[')) {
    const auto close = text.find("]:");
    if (close == std::string_view::npos)
      return std::unexpected("expected [IPv6]:PORT: " + std::string(text));
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos)
      return std::unexpected("expected IP:PORT: " + std::string(text));
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  unsigned port = 0;
  const auto [end, ec] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // Parsing into a wider type lets 65536 be rejected instead of wrapping to 0. The end check
  // refuses trailing text such as "90x", and empty text fails with an error code.
  if (ec != std::errc{} || end != port_text.data() + port_text.size() || port > 65535) {
    return std::unexpected("bad port in " + std::string(text));
  }
  return make_address(host, static_cast<std::uint16_t>(port));
}

// The storage starts zeroed, and zero is both the wildcard address and port 0, so only family and
// length need setting.
SocketAddress wildcard_address(int family) {
  SocketAddress address;
  address.storage.ss_family = static_cast<sa_family_t>(family);
  address.length = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  return address;
}

std::string format_address(const SocketAddress& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.family() == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&address.storage)->sin_addr, text,
                sizeof text);
    return std::string(text) + ":" + std::to_string(address.port());
  }
  ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&address.storage)->sin6_addr, text,
              sizeof text);
  // IPv6 gets brackets so that its own colons stay apart from the port's and parse_endpoint can
  // read the text back.
  return "[" + std::string(text) + "]:" + std::to_string(address.port());
}

// Compares field by field, because the structures can hold padding that differs between equal
// addresses.
bool same_address(const sockaddr* a, const sockaddr* b) {
  if (a->sa_family != b->sa_family) return false;
  if (a->sa_family == AF_INET) {
    const auto* x = reinterpret_cast<const sockaddr_in*>(a);
    const auto* y = reinterpret_cast<const sockaddr_in*>(b);
    return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
  }
  if (a->sa_family == AF_INET6) {
    const auto* x = reinterpret_cast<const sockaddr_in6*>(a);
    const auto* y = reinterpret_cast<const sockaddr_in6*>(b);
    return x->sin6_port == y->sin6_port && x->sin6_flowinfo == y->sin6_flowinfo &&
           x->sin6_scope_id == y->sin6_scope_id &&
           std::memcmp(&x->sin6_addr, &y->sin6_addr, sizeof x->sin6_addr) == 0;
  }
  return false;
}

// Call it straight after the failing call, before another one can overwrite errno.
std::error_code last_error() {
  return {errno, std::system_category()};
}

std::string error_text(std::error_code error) {
  return error.message() + " (os error " + std::to_string(error.value()) + ")";
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Fd& Fd::operator=(Fd&& other) noexcept {
  // Without this test a self-move would close the descriptor and then keep its number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

// Leaves -1 behind so the destructor closes nothing; the caller now has to close the result.
int Fd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

std::expected<Fd, std::error_code> open_socket(int family, int type, bool nonblocking) {
  // Setting the flags at creation leaves no moment when another thread's exec could inherit the
  // descriptor.
  const int fd = ::socket(family, type | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return std::unexpected(last_error());
  return Fd(fd);
}

std::expected<void, std::error_code> bind_to(int fd, const SocketAddress& address) {
  if (::bind(fd, address.get(), address.length) != 0) return std::unexpected(last_error());
  return {};
}

// On a nonblocking TCP socket a connection still being made is returned as the error EINPROGRESS.
std::expected<void, std::error_code> connect_to(int fd, const SocketAddress& address) {
  if (::connect(fd, address.get(), address.length) != 0) return std::unexpected(last_error());
  return {};
}

std::expected<SocketAddress, std::error_code> local_address(int fd) {
  SocketAddress address;
  // The length goes in as the room available and comes back as the address's real size.
  address.length = sizeof address.storage;
  if (::getsockname(fd, address.get(), &address.length) != 0) {
    return std::unexpected(last_error());
  }
  return address;
}

std::expected<void, std::error_code> set_nonblocking(int fd) {
  // Reads the current flags first so that the others survive the change.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return std::unexpected(last_error());
  }
  return {};
}

void enlarge_buffers(int fd, int bytes) {
  // The forced options ignore the system's maximum; without the privilege fall back to the
  // ordinary ones, which the system clamps to its maximum.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &bytes, sizeof bytes) != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
  }
}

std::uint64_t socket_drops(int fd) {
  std::uint32_t info[SK_MEMINFO_VARS] = {};
  socklen_t length = sizeof info;
  // The kernel reports how much it filled in; the drop counter counts only if the reply reaches
  // past its index.
  if (::getsockopt(fd, SOL_SOCKET, SO_MEMINFO, info, &length) != 0 ||
      length <= SK_MEMINFO_DROPS * sizeof info[0]) {
    return 0;
  }
  return info[SK_MEMINFO_DROPS];
}

// The message keeps a pointer to `control`, which must therefore outlive the send. The segment
// size travels as 16 bits. With a segment of 1200, a 3000-byte message leaves as datagrams of
// 1200, 1200 and 600 bytes.
void segment_message(msghdr& message, SegmentControl& control, std::size_t segment) {
  message.msg_control = control.bytes;
  // Set before CMSG_FIRSTHDR, which returns null when the control length can't hold a header.
  message.msg_controllen = sizeof control.bytes;
  cmsghdr* c = CMSG_FIRSTHDR(&message);
  c->cmsg_level = SOL_UDP;
  c->cmsg_type = UDP_SEGMENT;
  c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
  const auto size = static_cast<std::uint16_t>(segment);
  std::memcpy(CMSG_DATA(c), &size, sizeof size);
}

bool enable_coalescing(int fd) {
  const int on = 1;
  return ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
}

std::size_t coalesced_segment(const msghdr& message) {
  // The CMSG macros want a mutable header; nothing is written through it.
  auto& header = const_cast<msghdr&>(message);
  for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
    if (c->cmsg_level != SOL_UDP || c->cmsg_type != UDP_GRO) continue;
    int size = 0;
    // Copies no more than the control message holds; the zeroed `size` covers the rest.
    std::memcpy(&size, CMSG_DATA(c), std::min(c->cmsg_len - CMSG_LEN(0), sizeof size));
    return size > 0 ? static_cast<std::size_t>(size) : 0;
  }
  return 0;
}

void print_listening(const SocketAddress& address) {
  std::printf("listening on %s\n", format_address(address).c_str());
  // Output to a pipe is buffered, so a process waiting for this line would not see it without the
  // flush.
  std::fflush(stdout);
}

bool wait_ready(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  // A timeout and an interrupted poll both give false. True can also mean an error or hang-up on
  // the descriptor, which the next call on it will report.
  return ::poll(&p, 1, timeout_ms) > 0;
}

std::int64_t now_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The messages point into the other vectors, which keep their size from here on. With slots of
// 65535 bytes and a headroom of 2 the stride is 65537, so payload 1 starts at byte 65539.
DatagramBatch::DatagramBatch(std::size_t count, std::size_t slot_size, std::size_t headroom)
    : slot_size_(slot_size),
      headroom_(headroom),
      stride_(slot_size + headroom),
      storage_(count * (slot_size + headroom)),
      iovecs_(count),
      addresses_(count),
      controls_(count),
      messages_(count) {
  reset_for_receive();
}

// recvmmsg overwrites the name length, control length and flags with its results, so a second
// receive without this reset would work with the previous sizes.
void DatagramBatch::reset_for_receive() {
  for (std::size_t i = 0; i < messages_.size(); ++i) {
    iovecs_[i] = {payload(i), slot_size_};
    messages_[i] = {};
    messages_[i].msg_hdr.msg_iov = &iovecs_[i];
    messages_[i].msg_hdr.msg_iovlen = 1;
    messages_[i].msg_hdr.msg_name = &addresses_[i];
    messages_[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    messages_[i].msg_hdr.msg_control = controls_[i].bytes;
    messages_[i].msg_hdr.msg_controllen = sizeof controls_[i].bytes;
  }
}

// Stores the pointer `to`, not a copy, so the address must stay valid until the send is done.
void DatagramBatch::set_send(std::size_t i, std::size_t length, const SocketAddress* to) {
  iovecs_[i] = {payload(i), length};
  auto& header = messages_[i].msg_hdr;
  header.msg_iov = &iovecs_[i];
  header.msg_iovlen = 1;
  header.msg_name = to != nullptr ? const_cast<sockaddr*>(to->get()) : nullptr;
  header.msg_namelen = to != nullptr ? to->length : 0;
  header.msg_control = nullptr;
  header.msg_controllen = 0;
  header.msg_flags = 0;
}

// Uses the received length and leaves msg_name on the address the kernel filled in. Call it before
// sending, since sendmmsg writes msg_len itself. The control data is dropped so that what was
// received isn't sent back as a request.
void DatagramBatch::set_reply(std::size_t i) {
  iovecs_[i] = {payload(i), messages_[i].msg_len};
  messages_[i].msg_hdr.msg_control = nullptr;
  messages_[i].msg_hdr.msg_controllen = 0;
  messages_[i].msg_hdr.msg_flags = 0;
}

// `done` counts messages dealt with, `accepted` those that went out. If 3 of 5 are taken, the
// fourth is refused and the fifth goes, the result is 4.
std::size_t send_all(int fd, mmsghdr* messages, std::size_t count, int wait_ms) {
  std::size_t done = 0;
  std::size_t accepted = 0;
  bool retried = false;
  while (done < count) {
    // sendmmsg fails only when its first message does, so errno below is about messages[done].
    const int sent = ::sendmmsg(fd, messages + done, static_cast<unsigned>(count - done), 0);
    if (sent > 0) {
      done += static_cast<std::size_t>(sent);
      accepted += static_cast<std::size_t>(sent);
      retried = false;
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == ENOBUFS) {
      // No room within the wait: the remaining messages are given up.
      if (!wait_ready(fd, POLLOUT, wait_ms)) return accepted;
      continue;
    }
    // A connected socket reports an earlier datagram's refusal on this send, which did not go
    // out: try it once more, then give it up.
    if (errno == ECONNREFUSED && !retried) {
      retried = true;
      continue;
    }
    // Steps over the refused message, or the loop would try it forever; the next one gets its own
    // retry.
    ++done;
    retried = false;
  }
  return accepted;
}

}  // namespace quillon::bench
