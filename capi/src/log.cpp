// SPDX-License-Identifier: MIT
// The process's log callback with its context, behind the log bridge.
//
// The bridge takes a plain function and keeps the first one for the life of the process, so it
// gets `forward` once; the caller's callback and context sit behind a lock that lets records
// through side by side and waits for them when the callback is replaced.
#include "platform/log.hpp"

#include <quillon/obfuscator.h>

#include <mutex>
#include <new>
#include <shared_mutex>

#include "obfuscators/log_bridge.hpp"

namespace {

struct Sink {
  quillon_log_callback callback = nullptr;
  void* context = nullptr;
};

std::shared_mutex sink_lock;
Sink sink;
// Set while this thread is inside the callback: replacing the callback from there would wait
// for itself.
thread_local bool in_callback = false;

void forward(std::uint32_t level_index, const char* message) {
  const std::shared_lock lock(sink_lock);
  if (sink.callback == nullptr) return;
  in_callback = true;
  sink.callback(level_index, message, sink.context);
  in_callback = false;
}

}  // namespace

extern "C" QUILLON_API quillon_status quillon_set_log_callback(quillon_log_callback callback,
                                                               void* context) noexcept {
  if (in_callback) return QUILLON_ERROR_STATE;
  try {
    static std::once_flag installed;
    std::call_once(installed, [] { quillon::install_log_callback(forward); });
    // Records are formatted only while someone takes them. The level changes under the lock so
    // that it always matches the callback in place.
    const std::unique_lock lock(sink_lock);
    sink = Sink{callback, context};
    quillon::log::set_max_level(callback != nullptr ? quillon::log::Level::Info
                                                    : quillon::log::Level::Off);
    return QUILLON_OK;
  } catch (const std::bad_alloc&) {
    return QUILLON_ERROR_NO_MEMORY;
  } catch (...) {
    return QUILLON_ERROR_INTERNAL;
  }
}
