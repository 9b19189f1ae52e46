// SPDX-License-Identifier: MIT
// Process-wide logging front: records with a level, a target and a formatted message.
//
// The level test happens at the call site against one atomic maximum, before any formatting,
// so a record that is off costs a single comparison. The process registers one Logger, once.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <string_view>

namespace quillon::log {

// Level numbers: a smaller number is more severe. Off lets nothing through.
enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

struct Record {
  Level level;
  std::string_view target;
  // The formatted message. message.data()[message.size()] is always a NUL byte, so a logger
  // can hand it on as a C string without a copy.
  std::string_view message;
};

class Logger {
 public:
  virtual ~Logger() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void log(const Record& record) = 0;
  virtual void flush() = 0;
};

namespace detail {
inline std::atomic<std::uint8_t> max_level{static_cast<std::uint8_t>(Level::Off)};
void dispatch(Level level, std::string_view target, fmt::string_view format, fmt::format_args args);
}  // namespace detail

inline bool enabled(Level level) {
  return static_cast<std::uint8_t>(level) <= detail::max_level.load(std::memory_order_relaxed);
}

inline Level max_level() {
  return static_cast<Level>(detail::max_level.load(std::memory_order_relaxed));
}
inline void set_max_level(Level level) {
  detail::max_level.store(static_cast<std::uint8_t>(level), std::memory_order_relaxed);
}

// Registers the process's logger. Succeeds once per process; later calls change nothing and
// return false. The logger must outlive every record made after the call.
bool set_logger(Logger& logger);

// Formats and hands the record to the registered logger, if any. Call through the macros
// below so that the level test comes first.
template <typename... Args>
void write(Level level, std::string_view target, fmt::format_string<Args...> format,
           Args&&... args) {
  detail::dispatch(level, target, format, fmt::make_format_args(args...));
}

}  // namespace quillon::log

#define QUILLON_LOG(level, target, ...)                      \
  do {                                                       \
    if (::quillon::log::enabled(level)) {                    \
      ::quillon::log::write((level), (target), __VA_ARGS__); \
    }                                                        \
  } while (false)

#define LOG_ERROR(target, ...) QUILLON_LOG(::quillon::log::Level::Error, target, __VA_ARGS__)
#define LOG_WARN(target, ...) QUILLON_LOG(::quillon::log::Level::Warn, target, __VA_ARGS__)
#define LOG_INFO(target, ...) QUILLON_LOG(::quillon::log::Level::Info, target, __VA_ARGS__)
#define LOG_DEBUG(target, ...) QUILLON_LOG(::quillon::log::Level::Debug, target, __VA_ARGS__)
#define LOG_TRACE(target, ...) QUILLON_LOG(::quillon::log::Level::Trace, target, __VA_ARGS__)
