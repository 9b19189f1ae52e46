// SPDX-License-Identifier: MIT
// Descriptors: each session holds one (lwo) or two (udp-over-tcp), so the process's descriptor
// limit bounds the sessions it can keep.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <system_error>

namespace quillon::server {

struct DescriptorLimit {
  std::uint64_t soft = 0;
  std::uint64_t hard = 0;
};

// Raises the soft RLIMIT_NOFILE to the hard limit; the limits in force afterwards.
std::expected<DescriptorLimit, std::error_code> raise_descriptor_limit();

// Descriptors held whatever the sessions: standard streams, each worker's runtime (epoll,
// wake-up and timer descriptors) and listening sockets, a key lookup per worker, and a margin.
std::size_t fixed_descriptors(std::size_t workers, std::size_t listen_addresses);

// The sessions that `limit` descriptors allow, beside the fixed ones.
std::size_t sessions_within(std::uint64_t limit, std::size_t fixed, std::size_t per_session);

}  // namespace quillon::server
