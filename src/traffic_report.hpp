// SPDX-License-Identifier: MIT
// The program's traffic line: what the obfuscator has relayed and dropped, logged on SIGUSR1.
#pragma once

#include <pthread.h>

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <memory>
#include <string>

#include "obfuscators/obfuscator.hpp"

namespace quillon::cli {

// "Traffic: to server 3 datagrams, 420 bytes; to client ...; dropped: no client yet 0, ...",
// ending in "; TCP connection <state>" for a method that makes a connection.
std::string traffic_line(const Traffic& traffic);

// Logs the obfuscator's traffic line at info on every SIGUSR1 while it exists. The signal is
// taken by a signal set in a runtime of its own, on a thread of its own: the relay's thread and
// runtime do nothing for it, and the line is written outside any signal handler. From its start
// on, SIGUSR1 no longer ends the process.
class TrafficReporter {
 public:
  // Starts the reporter once `obfuscator` (which must outlive it) has been created, so that
  // creation's failures stay what they were. When the system refuses it (no descriptor, no
  // thread) it says so in a warning and the program relays without it: nothing.
  static std::unique_ptr<TrafficReporter> start(const Obfuscator& obfuscator) noexcept;
  ~TrafficReporter();
  TrafficReporter(const TrafficReporter&) = delete;
  TrafficReporter& operator=(const TrafficReporter&) = delete;

 private:
  explicit TrafficReporter(const Obfuscator& obfuscator);
  static void* serve(void* self) noexcept;
  void await_signal();

  const Obfuscator& obfuscator_;
  asio::io_context runtime_{1};
  asio::signal_set signals_;
  pthread_t thread_{};
  bool started_ = false;
};

}  // namespace quillon::cli
