// SPDX-License-Identifier: MIT
#include "traffic_report.hpp"

#include <fmt/format.h>

#include <array>
#include <csignal>
#include <system_error>

#include "platform/log.hpp"
#include "platform/os_error.hpp"

namespace quillon::cli {
namespace {

constexpr std::string_view TARGET = "quillon_obfuscator";
constexpr std::size_t THREAD_STACK_SIZE = 256 * 1024;

// The causes a client drops for, in the order of the C interface's counters.
constexpr std::array CLIENT_DROPS = {stats::Drop::NoClientYet, stats::Drop::SourceCheck,
                                     stats::Drop::V2Reject, stats::Drop::RandomSource,
                                     stats::Drop::SendFailure};

std::string_view state_text(forwarder::ConnectionState state) {
  switch (state) {
    case forwarder::ConnectionState::WaitingForClient:
      return "waiting for the client";
    case forwarder::ConnectionState::Connecting:
      return "connecting";
    case forwarder::ConnectionState::Connected:
      return "connected";
    case forwarder::ConnectionState::Closed:
      return "closed";
  }
  // Reached only by a value outside the enumeration; the switch has no default, so compilers can
  // warn when a new state is not handled.
  return "unknown";
}

}  // namespace

std::string traffic_line(const Traffic& traffic) {
  const auto& counts = traffic.counts;
  std::string line = fmt::format(
      "Traffic: to server {} datagrams, {} bytes; to client {} datagrams, {} bytes; dropped:",
      counts.datagrams_to(stats::Way::ToServer), counts.bytes_to(stats::Way::ToServer),
      counts.datagrams_to(stats::Way::ToClient), counts.bytes_to(stats::Way::ToClient));
  stats::append_drops(line, counts, CLIENT_DROPS);
  if (traffic.connection)
    line += fmt::format("; TCP connection {}", state_text(*traffic.connection));
  return line;
}

std::unique_ptr<TrafficReporter> TrafficReporter::start(const Obfuscator& obfuscator) noexcept {
  try {
    // The constructor is private, so std::make_unique could not call it.
    std::unique_ptr<TrafficReporter> reporter(new TrafficReporter(obfuscator));
    pthread_attr_t attributes;
    int error = ::pthread_attr_init(&attributes);
    if (error == 0) {
      // The thread only waits and formats one line: a small stack, so that the program's
      // address space stays what the relay needs.
      error = ::pthread_attr_setstacksize(&attributes, THREAD_STACK_SIZE);
      // The thread gets the plain address of the reporter. Returning the unique_ptr moves only the
      // pointer, so this address stays good until the destructor has joined the thread.
      if (error == 0)
        error = ::pthread_create(&reporter->thread_, &attributes, serve, reporter.get());
      ::pthread_attr_destroy(&attributes);
    }
    if (error == 0) {
      // Tells the destructor that there is a thread to join. After a failure it stays false, and
      // the reporter is destroyed without a join.
      reporter->started_ = true;
      return reporter;
    }
    // The pthread functions return their error number instead of setting errno.
    LOG_WARN(TARGET, "SIGUSR1 will log no traffic line: {}",
             os::error_text(std::error_code(error, std::system_category())));
  } catch (const std::exception& failure) {
    LOG_WARN(TARGET, "SIGUSR1 will log no traffic line: {}", failure.what());
  } catch (...) {
    LOG_WARN(TARGET, "SIGUSR1 will log no traffic line");
  }
  return nullptr;
}

TrafficReporter::TrafficReporter(const Obfuscator& obfuscator)
    : obfuscator_(obfuscator), signals_(runtime_, SIGUSR1) {
  // Queued before the thread runs the runtime: run returns at once when it has nothing to wait
  // for.
  await_signal();
}

TrafficReporter::~TrafficReporter() {
  // Must come before the join, since the pending signal wait would otherwise keep run, and with it
  // the thread, going.
  runtime_.stop();
  if (started_) ::pthread_join(thread_, nullptr);
}

void* TrafficReporter::serve(void* self) noexcept {
  try {
    static_cast<TrafficReporter*>(self)->runtime_.run();
  } catch (...) {
    // A line that could not be written (no memory): the reporter ends, the relay goes on.
  }
  return nullptr;
}

void TrafficReporter::await_signal() {
  signals_.async_wait([this](const std::error_code& error, int) {
    if (error) return;
    LOG_INFO(TARGET, "{}", traffic_line(obfuscator_.traffic()));
    // A wait serves one signal, so the next one is queued here.
    await_signal();
  });
}

}  // namespace quillon::cli
