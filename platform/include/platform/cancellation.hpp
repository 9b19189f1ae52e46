// SPDX-License-Identifier: MIT
// The one check of whether the calling task has been asked to stop.
#pragma once

#include <asio/cancellation_state.hpp>
#include <exception>

namespace quillon::net {

// True once the task has been cancelled: a failed operation then reports operation_aborted,
// which is no failure to report. Read as `cancelled(co_await asio::this_coro::cancellation_state)`,
// which never throws (awaiting another coroutine would, once cancelled).
inline bool cancelled(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

// Whether `failure` is the operation_aborted that the next wait of a cancelled task throws: the
// end of a cancelled task, no failure.
bool aborted(const std::exception_ptr& failure);

}  // namespace quillon::net
