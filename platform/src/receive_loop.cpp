// SPDX-License-Identifier: MIT
#include "platform/receive_loop.hpp"

#include <algorithm>

#include "platform/log.hpp"
#include "platform/os_error.hpp"

namespace quillon::net {

// Tells receive errors worth retrying from final ones, and paces the retries with a pause that
// doubles up to LONGEST_PAUSE.
bool transient_receive_error(const std::error_code& error) {
  return error == std::errc::not_enough_memory || error == std::errc::no_buffer_space ||
         error == std::errc::interrupted || error == std::errc::resource_unavailable_try_again;
}

std::optional<std::chrono::milliseconds> ReceiveFailures::failed(const std::error_code& error) {
  if (!transient_receive_error(error)) return std::nullopt;
  // Zero means no pause has been given yet: only this failure is logged, and the later ones
  // lengthen the pause silently.
  if (pause_ == std::chrono::milliseconds(0)) {
    LOG_ERROR(target_, "{}: recv_from failed, retrying: {}", label_, os::error_text(error));
    pause_ = FIRST_PAUSE;
  } else {
    pause_ = std::min(pause_ * 2, LONGEST_PAUSE);
  }
  return pause_;
}

}  // namespace quillon::net
