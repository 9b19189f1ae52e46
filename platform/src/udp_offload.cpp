// SPDX-License-Identifier: MIT
#include "platform/udp_offload.hpp"

#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/utsname.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/log.hpp"

namespace quillon::net {
namespace {

constexpr std::string_view TARGET = "platform::udp_offload";

bool kernel_coalesces_reliably() {
  static const bool reliable = [] {
    utsname name{};
    return ::uname(&name) == 0 && release_at_least(name.release, 5, 12);
  }();
  return reliable;
}

}  // namespace

bool switch_on(const char* value) {
  return value == nullptr || std::strcmp(value, "0") != 0;
}

Offload allowed_offload() {
  static const Offload allowed = [] {
    const Offload read{switch_on(std::getenv("QUILLON_GSO")),
                       switch_on(std::getenv("QUILLON_GRO"))};
    if (!read.segmentation) LOG_INFO(TARGET, "QUILLON_GSO=0: UDP segmentation offload is off");
    if (!read.coalescing) LOG_INFO(TARGET, "QUILLON_GRO=0: UDP receive coalescing is off");
    return read;
  }();
  return allowed;
}

bool release_at_least(std::string_view release, int major, int minor) {
  int numbers[2] = {0, 0};
  const char* at = release.data();
  const char* const end = release.data() + release.size();
  for (int i = 0; i < 2; ++i) {
    const auto [next, error] = std::from_chars(at, end, numbers[i]);
    if (error != std::errc{}) return false;
    at = next;
    if (i == 0) {
      if (at == end || *at != '.') return false;
      ++at;
    }
  }
  return numbers[0] > major || (numbers[0] == major && numbers[1] >= minor);
}

Offload enable_offload(int fd, Offload wanted) {
  Offload enabled;
  // Setting the socket's default segment size to 0 (no segmentation) changes nothing but tells
  // whether the system knows the option.
  const int no_default_segment = 0;
  enabled.segmentation =
      wanted.segmentation &&
      ::setsockopt(fd, SOL_UDP, UDP_SEGMENT, &no_default_segment, sizeof no_default_segment) == 0;
  const int on = 1;
  enabled.coalescing = wanted.coalescing && kernel_coalesces_reliably() &&
                       ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
  return enabled;
}

void enlarge_receive_buffer(int fd) {
  // The system takes at most net.core.rmem_max and keeps twice what it takes (the other half is
  // its bookkeeping), as getsockopt reports. Read once per process: the server asks for every
  // session socket it opens, and a file opened each time would cost a descriptor and three
  // system calls per session.
  static const int max = [] {
    int read = BULK_RECEIVE_BUFFER;
    if (std::FILE* file = std::fopen("/proc/sys/net/core/rmem_max", "re")) {
      if (std::fscanf(file, "%d", &read) != 1 || read <= 0) read = BULK_RECEIVE_BUFFER;
      std::fclose(file);
    }
    return read;
  }();
  const int asked = std::min(BULK_RECEIVE_BUFFER, max);
  int current = 0;
  socklen_t length = sizeof current;
  if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &current, &length) != 0 || 2 * asked > current) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &asked, sizeof asked);
  }
}

std::size_t run_length(std::span<const iovec> datagrams, const RunLimits& limits) {
  if (datagrams.empty()) return 0;
  const std::size_t segment = datagrams[0].iov_len;
  if (segment == 0 || segment > limits.max_segment_size) return 1;
  std::size_t count = 1;
  std::size_t bytes = segment;
  while (count < datagrams.size() && count < limits.max_segments) {
    const std::size_t next = datagrams[count].iov_len;
    if (next == 0 || next > segment || bytes + next > limits.max_bytes) break;
    bytes += next;
    ++count;
    // A shorter datagram is the run's last segment.
    if (next < segment) break;
  }
  return count;
}

}  // namespace quillon::net
