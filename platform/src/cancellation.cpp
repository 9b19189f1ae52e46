// SPDX-License-Identifier: MIT
#include "platform/cancellation.hpp"

#include "platform/os_error.hpp"

namespace quillon::net {

// Tells whether a captured exception stands for a cancelled operation; one that yields no error
// code counts as not aborted.
bool aborted(const std::exception_ptr& failure) {
  const auto error = os::exception_error(failure);
  return error && *error == std::errc::operation_canceled;
}

}  // namespace quillon::net
