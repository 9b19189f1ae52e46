// SPDX-License-Identifier: MIT
#include "support/unstopped_run.hpp"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace quillon::test {

std::optional<RunOutcome> run_unstopped(Obfuscator& obfuscator, std::chrono::milliseconds grace) {
  const auto stop = std::make_shared<std::atomic<bool>>(false);
  std::mutex mutex;
  std::condition_variable changed;
  bool returned = false;
  std::thread setter([&] {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, grace, [&] { return returned; })) stop->store(true);
  });
  const RunOutcome outcome = obfuscator.run(stop);
  // Read before the join, so a grace that expires later no longer counts.
  const bool by_itself = !stop->load();
  {
    // Without the lock, the notification could slip between the setter's check and its sleep, and
    // the join would wait out the grace.
    std::lock_guard lock(mutex);
    returned = true;
  }
  changed.notify_one();
  setter.join();
  if (!by_itself) return std::nullopt;
  return outcome;
}

}  // namespace quillon::test
