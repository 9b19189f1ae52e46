// SPDX-License-Identifier: MIT
#include "server/limits.hpp"

#include <sys/resource.h>

#include "platform/os_error.hpp"

namespace quillon::server {

// Works out how many sessions the process's file descriptors allow. The soft limit is raised to
// the hard one, the descriptors needed whatever the number of sessions are set aside, and the rest
// is divided by the cost of one session. If raising fails, the limit already in force is returned
// instead of an error.
std::expected<DescriptorLimit, std::error_code> raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::unexpected(os::last_error());
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return DescriptorLimit{static_cast<std::uint64_t>(limit.rlim_cur),
                         static_cast<std::uint64_t>(limit.rlim_max)};
}

std::size_t fixed_descriptors(std::size_t workers, std::size_t listen_addresses) {
  constexpr std::size_t STANDARD_STREAMS = 3;
  constexpr std::size_t PER_RUNTIME = 3;  // epoll, eventfd, timerfd
  constexpr std::size_t MARGIN = 16;      // the main thread's runtime and signals, lookups
  return STANDARD_STREAMS + MARGIN + workers * (PER_RUNTIME + listen_addresses + 1);
}

std::size_t sessions_within(std::uint64_t limit, std::size_t fixed, std::size_t per_session) {
  // Without the first test the unsigned subtraction would wrap. For example, 1024 with 43 fixed
  // and 2 per session gives 981 / 2 = 490.
  if (limit <= fixed || per_session == 0) return 0;
  return static_cast<std::size_t>((limit - fixed) / per_session);
}

}  // namespace quillon::server
