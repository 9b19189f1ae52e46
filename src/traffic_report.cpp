// SPDX-License-Identifier: MIT
#include "traffic_report.hpp"

#include <fmt/format.h>

#include <array>
#include <csignal>

#include "platform/log.hpp"

namespace quillon::cli {
namespace {

constexpr std::string_view TARGET = "quillon_obfuscator";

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

TrafficReporter::TrafficReporter(const Obfuscator& obfuscator)
    : obfuscator_(obfuscator), signals_(runtime_, SIGUSR1) {
  await_signal();
  thread_ = std::thread([this] { runtime_.run(); });
}

TrafficReporter::~TrafficReporter() {
  runtime_.stop();
  thread_.join();
}

void TrafficReporter::await_signal() {
  signals_.async_wait([this](const std::error_code& error, int) {
    if (error) return;
    LOG_INFO(TARGET, "{}", traffic_line(obfuscator_.traffic()));
    await_signal();
  });
}

}  // namespace quillon::cli
