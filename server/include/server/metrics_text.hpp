// SPDX-License-Identifier: MIT
// The Prometheus text exposition format, version 0.0.4: metric families, each with its HELP and
// TYPE lines and then its samples, one line each:
//
//   # HELP quillon_server_datagrams_total Datagrams relayed, by way.
//   # TYPE quillon_server_datagrams_total counter
//   quillon_server_datagrams_total{listener="[::]:51821",way="to_server"} 1027
//
// Every value is an unsigned integer written in full: a uint64 counter never takes an exponent
// form, so a scraper reads back the exact figure as long as its own numbers hold it. Names are
// the program's own and are written as given.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace quillon::server {

enum class MetricType : std::uint8_t { Counter, Gauge };

struct MetricLabel {
  std::string name;
  std::string value;  // any bytes; escaped as the format asks
};

struct MetricSample {
  std::vector<MetricLabel> labels;  // written in this order
  std::uint64_t value = 0;
};

struct MetricFamily {
  std::string name;  // a counter's name ends in "_total", as scrapers expect
  MetricType type = MetricType::Counter;
  std::string help;  // one sentence; escaped as the format asks
  std::vector<MetricSample> samples;

  MetricFamily& add(std::vector<MetricLabel> labels, std::uint64_t value) {
    samples.push_back({std::move(labels), value});
    return *this;
  }
};

// The exposition of `families` in their order, each family's samples in the order they were
// added. A family without samples still has its HELP and TYPE lines, so the set of families
// does not depend on what has happened yet.
std::string format_metrics(std::span<const MetricFamily> families);

}  // namespace quillon::server
