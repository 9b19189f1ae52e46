// SPDX-License-Identifier: MIT
#include "obfuscators/lwo/random.hpp"

#include "platform/log.hpp"
#include "platform/os_error.hpp"

namespace quillon::lwo {

// Logs the first failure of a run and stays silent for the rest, since the flag set here makes
// later calls return early.
void RandomFailureReport::failed(const std::error_code& error) {
  if (failing_) return;
  failing_ = true;
  LOG_ERROR(target_, "{}: random source failed, dropping datagrams until it recovers: {}", label_,
            os::error_text(error));
}

}  // namespace quillon::lwo
