// SPDX-License-Identifier: MIT
// Socket plumbing shared by the load tool and the reference relays: addresses, descriptors,
// batches of datagrams for recvmmsg/sendmmsg, the monotonic clock. Plain Linux system calls.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace quillon::bench {

// The datagram size limit of the relays and of the load tool's buffers.
inline constexpr std::size_t MAX_DATAGRAM = 65535;
// Datagrams moved per recvmmsg/sendmmsg call.
inline constexpr std::size_t BATCH = 64;
// The most datagrams in one segmented send (UDP_SEGMENT), and the bytes such a run may hold.
inline constexpr std::size_t MAX_SEGMENTS = 64;
inline constexpr std::size_t MAX_RUN_BYTES = 65507;

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  int family() const { return storage.ss_family; }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
  std::uint16_t port() const;
};

// "127.0.0.1:9000" or "[::1]:9000".
std::expected<SocketAddress, std::string> parse_endpoint(std::string_view text);
// A literal IPv4 or IPv6 address and a port.
std::expected<SocketAddress, std::string> make_address(std::string_view ip, std::uint16_t port);
// The wildcard address of `family`, port 0.
SocketAddress wildcard_address(int family);
std::string format_address(const SocketAddress& address);
// Same family, address and port; for IPv6 also the same flow information and scope.
bool same_address(const sockaddr* a, const sockaddr* b);

std::error_code last_error();
// "<description> (os error N)"
std::string error_text(std::error_code error);

// Owns one descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd();
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  int release();
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

std::expected<Fd, std::error_code> open_socket(int family, int type, bool nonblocking);
std::expected<void, std::error_code> bind_to(int fd, const SocketAddress& address);
std::expected<void, std::error_code> connect_to(int fd, const SocketAddress& address);
std::expected<SocketAddress, std::error_code> local_address(int fd);
std::expected<void, std::error_code> set_nonblocking(int fd);

// Raises both socket buffers to `bytes`, past the system's limit where the process may
// (SO_RCVBUFFORCE/SO_SNDBUFFORCE as root). Only for the load tool's own measuring sockets.
void enlarge_buffers(int fd, int bytes);

// Datagrams that the system dropped at `fd` because its receive queue was full (SO_MEMINFO), 0
// where it cannot tell: how much of the loss the measuring end itself caused.
std::uint64_t socket_drops(int fd);

// Room for the control message of a segmented send.
struct alignas(cmsghdr) SegmentControl {
  std::uint8_t bytes[CMSG_SPACE(sizeof(std::uint16_t))];
};
// Makes `message` a segmented send (UDP_SEGMENT) of `segment`-byte datagrams, its control
// message in `control`.
void segment_message(msghdr& message, SegmentControl& control, std::size_t segment);

// Turns on receive coalescing (UDP_GRO): false when the system refuses.
bool enable_coalescing(int fd);
// The segment size of a received message that the system coalesced, else 0.
std::size_t coalesced_segment(const msghdr& message);

// Writes "listening on 127.0.0.1:<port>" (the address as bound) to standard output, flushed.
void print_listening(const SocketAddress& address);

// Waits until `fd` is ready for `events` (POLLIN/POLLOUT) or `timeout_ms` has passed.
bool wait_ready(int fd, short events, int timeout_ms);

// Nanoseconds of the monotonic clock.
std::int64_t now_ns();

// `count` datagram slots for recvmmsg/sendmmsg, each with `slot_size` bytes of payload behind
// `headroom` spare bytes (the frame header of the TCP framing) and room for a sender address.
// Allocated once; the message headers are reset to the full slots by `reset_for_receive`.
class DatagramBatch {
 public:
  DatagramBatch(std::size_t count, std::size_t slot_size, std::size_t headroom = 0);

  std::size_t count() const { return messages_.size(); }
  std::size_t slot_size() const { return slot_size_; }
  mmsghdr* messages() { return messages_.data(); }
  mmsghdr& message(std::size_t i) { return messages_[i]; }
  // Payload of slot i (slot_size bytes); `headroom` bytes before it belong to the slot too.
  std::uint8_t* payload(std::size_t i) { return storage_.data() + i * stride_ + headroom_; }
  std::uint8_t* slot_start(std::size_t i) { return storage_.data() + i * stride_; }
  std::size_t length(std::size_t i) const { return messages_[i].msg_len; }
  const sockaddr* sender(std::size_t i) const {
    return reinterpret_cast<const sockaddr*>(&addresses_[i]);
  }

  // Every message points to its whole slot, its address room and its control room (for the
  // segment size of a coalesced message), for recvmmsg.
  void reset_for_receive();
  // Message i sends `length` bytes of its payload to `to` (nullptr: connected socket).
  void set_send(std::size_t i, std::size_t length, const SocketAddress* to);
  // Message i, as received, goes back to its sender.
  void set_reply(std::size_t i);

 private:
  std::size_t slot_size_;
  std::size_t headroom_;
  std::size_t stride_;
  std::vector<std::uint8_t> storage_;
  std::vector<iovec> iovecs_;
  std::vector<sockaddr_storage> addresses_;
  struct alignas(cmsghdr) Control {
    std::uint8_t bytes[CMSG_SPACE(sizeof(int))];
  };
  std::vector<Control> controls_;
  std::vector<mmsghdr> messages_;
};

// Sends messages [0, count) of `batch` with sendmmsg on `fd`, continuing after partial sends and
// waiting for room (up to `wait_ms` per stall) when the socket has none. A datagram that the
// system refuses is skipped. Returns the number of datagrams the system accepted.
std::size_t send_all(int fd, mmsghdr* messages, std::size_t count, int wait_ms = 1000);

}  // namespace quillon::bench
