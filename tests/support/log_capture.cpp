// SPDX-License-Identifier: MIT
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

namespace quillon::test {

// Registers one process-wide logger on the first call; each call sets the level and discards
// messages captured before it.
CapturingLogger& capture_log(log::Level max_level) {
  static CapturingLogger logger;
  static const bool registered = log::set_logger(logger);
  EXPECT_TRUE(registered) << "another logger was registered first";
  log::set_max_level(max_level);
  logger.clear();
  return logger;
}

}  // namespace quillon::test
