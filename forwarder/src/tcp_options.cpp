// SPDX-License-Identifier: MIT
#include "forwarder/tcp_options.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

#include "platform/log.hpp"
#include "platform/os_error.hpp"
#include "platform/socket_mark.hpp"

namespace quillon::forwarder {
namespace {

// Puts socket options on a descriptor through setsockopt and getsockopt and reports the first
// failure as a SocketOptionError. Setting and reading back go through the same small helpers,
// which tag an error with the option's kind, and the constructor picks the error category from
// that kind. Reading back happens only at debug level, and a failed read ends the operation just
// as a failed set does.
constexpr std::string_view TARGET = "forwarder::tcp_options";

using Kind = SocketOptionError::Kind;

// Every option here is a 4-byte integer; unsigned values travel as their bit pattern.
std::expected<void, SocketOptionError> set_int(int fd, int level, int name, std::uint32_t value,
                                               Kind kind) {
  // The conversion wraps modulo 2^32: 4294967295 is passed as -1, and the cast in get_int turns it
  // back into 4294967295.
  const auto raw = static_cast<int>(value);
  if (::setsockopt(fd, level, name, &raw, sizeof raw) != 0) {
    return std::unexpected(SocketOptionError(kind, errno));
  }
  return {};
}

std::expected<std::uint32_t, SocketOptionError> get_int(int fd, int level, int name, Kind kind) {
  int raw = 0;
  socklen_t length = sizeof raw;
  if (::getsockopt(fd, level, name, &raw, &length) != 0) {
    return std::unexpected(SocketOptionError(kind, errno));
  }
  return static_cast<std::uint32_t>(raw);
}

// Reads the option back for the debug log, when that level is enabled.
std::expected<void, SocketOptionError> log_option(int fd, int name, std::string_view label,
                                                  Kind kind) {
  if (log::enabled(log::Level::Debug)) {
    const auto reported = get_int(fd, SOL_SOCKET, name, kind);
    if (!reported) return std::unexpected(reported.error());
    LOG_DEBUG(TARGET, "{}: {}", label, *reported);
  }
  return {};
}

// Sets the buffer size when one is asked for, then reads it back for the debug log.
std::expected<void, SocketOptionError> apply_buffer_size(int fd, int name, std::string_view label,
                                                         const std::optional<std::uint32_t>& value,
                                                         Kind kind) {
  if (value) {
    if (auto set = set_int(fd, SOL_SOCKET, name, *value, kind); !set) return set;
  }
  // Also runs when no size was asked for, so the log then shows the system's default. Linux
  // doubles the size it is given: a request for 65536 reads back as 131072 if the system's limit
  // allows it.
  return log_option(fd, name, label, kind);
}

}  // namespace

SocketOptionError::SocketOptionError(Kind kind, int number)
    : kind_(kind),
      cause_(kind == Kind::SoMark ? os::errno_name_error(number)
                                  : std::error_code(number, std::system_category())) {}

std::string_view SocketOptionError::message() const {
  switch (kind_) {
    case Kind::SoRcvbuf:
      return "Failed to get/set TCP_RCVBUF";
    case Kind::SoSndbuf:
      return "Failed to get/set TCP_SNDBUF";
    case Kind::SoMark:
      return "Failed to get/set SO_MARK";
    case Kind::TcpNodelay:
      return "Failed to get/set TCP_NODELAY";
  }
  return "Failed to get/set a socket option";
}

std::expected<void, SocketOptionError> apply_socket_options(asio::ip::tcp::socket& socket,
                                                            const TcpSocketOptions& options) {
  const int fd = socket.native_handle();
  // The buffer sizes go first and before the connection is made, because TCP settles its window
  // scaling in the handshake and a later, larger receive buffer could not change that.
  if (auto r =
          apply_buffer_size(fd, SO_RCVBUF, "SO_RCVBUF", options.receive_buffer, Kind::SoRcvbuf);
      !r) {
    return r;
  }
  if (auto r = apply_buffer_size(fd, SO_SNDBUF, "SO_SNDBUF", options.send_buffer, Kind::SoSndbuf);
      !r) {
    return r;
  }
  if (options.fwmark) {
    if (auto set = os::set_socket_mark(fd, *options.fwmark); !set) {
      // Only the number is carried over; the constructor builds the cause from it, so a failed set
      // and a failed read of the mark show the same kind of text.
      return std::unexpected(SocketOptionError(Kind::SoMark, set.error().value()));
    }
  }
  return log_option(fd, SO_MARK, "SO_MARK", Kind::SoMark);
}

std::expected<void, SocketOptionError> apply_no_delay(asio::ip::tcp::socket& socket,
                                                      bool no_delay) {
  const int fd = socket.native_handle();
  if (auto set = set_int(fd, IPPROTO_TCP, TCP_NODELAY, no_delay ? 1 : 0, Kind::TcpNodelay); !set) {
    return set;
  }
  // log_option does not fit here: it reads at the SOL_SOCKET level and prints a number, while this
  // option lives at IPPROTO_TCP and is shown as true or false.
  if (log::enabled(log::Level::Debug)) {
    const auto reported = get_int(fd, IPPROTO_TCP, TCP_NODELAY, Kind::TcpNodelay);
    if (!reported) return std::unexpected(reported.error());
    LOG_DEBUG(TARGET, "TCP_NODELAY: {}", *reported != 0 ? "true" : "false");
  }
  return {};
}

}  // namespace quillon::forwarder
