// SPDX-License-Identifier: MIT
#include "platform/log.hpp"

namespace quillon::log {
namespace {
// Holds the one logger of the process and passes records to it: set_logger succeeds only once, and
// dispatch formats a message only after that logger has accepted its level and target.
std::atomic<Logger*> registered{nullptr};
}  // namespace

bool set_logger(Logger& logger) {
  Logger* expected = nullptr;
  return registered.compare_exchange_strong(expected, &logger, std::memory_order_acq_rel);
}

namespace detail {
void dispatch(Level level, std::string_view target, fmt::string_view format,
              fmt::format_args args) {
  Logger* logger = registered.load(std::memory_order_acquire);
  if (logger == nullptr || !logger->enabled(level, target)) {
    return;
  }
  fmt::memory_buffer text;
  fmt::vformat_to(std::back_inserter(text), format, args);
  const std::size_t length = text.size();
  // The terminator lies just past the view, whose length was taken before.
  text.push_back('\0');
  logger->log(Record{level, target, std::string_view(text.data(), length)});
}
}  // namespace detail

}  // namespace quillon::log
