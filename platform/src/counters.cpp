// SPDX-License-Identifier: MIT
#include "platform/counters.hpp"

namespace quillon::stats {

// Keeps traffic tallies per way and per drop cause, and turns the drops into text. Writers raise
// the atomic counters, either directly or by adding a whole plain tally; snapshot copies them into
// a plain struct that can be summed, tested for zero and printed. The enum values serve as array
// indexes.
std::string_view to_string(Drop cause) {
  switch (cause) {
    case Drop::InvalidInput:
      return "invalid input";
    case Drop::V2Reject:
      return "v2 reject";
    case Drop::SessionCap:
      return "session cap";
    case Drop::SessionOpenFailed:
      return "session open failed";
    case Drop::KeyLookup:
      return "key lookup failed";
    case Drop::NoClientYet:
      return "no client yet";
    case Drop::SourceCheck:
      return "source check";
    case Drop::RandomSource:
      return "random source";
    case Drop::SendFailure:
      return "send failure";
    case Drop::WireGuardUnreachable:
      return "WireGuard unreachable";
    case Drop::BadMac1:
      return "bad MAC1";
    case Drop::NoSession:
      return "no session";
    case Drop::PrefixCap:
      return "prefix cap";
    case Drop::RateLimit:
      return "rate limit";
    case Drop::PrefixRate:
      return "prefix rate";
  }
  // Reached only by a value outside the listed causes. The switch has no default, so a compiler
  // can warn about a cause that lacks a text.
  return "unknown";
}

// Extends line in place, zero counts included: BadMac1 at 2 and RateLimit at 0 append " bad MAC1
// 2, rate limit 0". With no causes, line stays as it was.
void append_drops(std::string& line, const TrafficSnapshot& counts, std::span<const Drop> causes) {
  for (std::size_t i = 0; i < causes.size(); ++i) {
    line += i == 0 ? " " : ", ";
    line += to_string(causes[i]);
    line += ' ';
    line += std::to_string(counts.drops_of(causes[i]));
  }
}

TrafficSnapshot& TrafficSnapshot::operator+=(const TrafficSnapshot& other) {
  for (std::size_t i = 0; i < WAY_COUNT; ++i) {
    datagrams[i] += other.datagrams[i];
    bytes[i] += other.bytes[i];
  }
  for (std::size_t i = 0; i < DROP_CAUSE_COUNT; ++i) drops[i] += other.drops[i];
  return *this;
}

bool TrafficSnapshot::empty() const {
  for (std::size_t i = 0; i < WAY_COUNT; ++i) {
    if (datagrams[i] != 0 || bytes[i] != 0) return false;
  }
  for (const auto count : drops) {
    if (count != 0) return false;
  }
  return true;
}

void TrafficCounters::add(const TrafficSnapshot& tally) {
  for (std::size_t i = 0; i < WAY_COUNT; ++i) {
    bump(datagrams_[i], tally.datagrams[i]);
    bump(bytes_[i], tally.bytes[i]);
  }
  for (std::size_t i = 0; i < DROP_CAUSE_COUNT; ++i) bump(drops_[i], tally.drops[i]);
}

void TrafficCounters::delivered(Way way, std::uint64_t datagram_count, std::uint64_t byte_count) {
  bump(datagrams_[static_cast<std::size_t>(way)], datagram_count);
  bump(bytes_[static_cast<std::size_t>(way)], byte_count);
}

void TrafficCounters::dropped(Drop cause, std::uint64_t count) {
  bump(drops_[static_cast<std::size_t>(cause)], count);
}

// Each counter is loaded on its own with relaxed order, so a snapshot taken during a delivery may
// show the datagram without its bytes.
TrafficSnapshot TrafficCounters::snapshot() const {
  TrafficSnapshot out;
  for (std::size_t i = 0; i < WAY_COUNT; ++i) {
    out.datagrams[i] = datagrams_[i].load(std::memory_order_relaxed);
    out.bytes[i] = bytes_[i].load(std::memory_order_relaxed);
  }
  for (std::size_t i = 0; i < DROP_CAUSE_COUNT; ++i) {
    out.drops[i] = drops_[i].load(std::memory_order_relaxed);
  }
  return out;
}

}  // namespace quillon::stats
