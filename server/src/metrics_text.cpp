// SPDX-License-Identifier: MIT
#include "server/metrics_text.hpp"

#include <fmt/format.h>

#include <iterator>
#include <string_view>

namespace quillon::server {
namespace {

// HELP text escapes backslash and line feed; a label value escapes the double quote besides.
void append_escaped(std::string& out, std::string_view text, bool quote) {
  for (const char c : text) {
    // The loop looks at input bytes and never at its own output: a backslash followed by the
    // letter n comes out as two backslashes and an n, distinct from an escaped line feed.
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quote) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

std::string_view type_name(MetricType type) {
  return type == MetricType::Counter ? "counter" : "gauge";
}

}  // namespace

// A family without samples still gets its HELP and TYPE lines. Family x with label a of value b
// and a sample of 1 gives x{a="b"} 1. Names are written unescaped, so they must already fit the
// format.
std::string format_metrics(std::span<const MetricFamily> families) {
  std::string out;
  for (const auto& family : families) {
    out += "# HELP ";
    out += family.name;
    out += ' ';
    append_escaped(out, family.help, false);
    fmt::format_to(std::back_inserter(out), "\n# TYPE {} {}\n", family.name,
                   type_name(family.type));
    for (const auto& sample : family.samples) {
      out += family.name;
      // A sample without labels gets no braces at all.
      if (!sample.labels.empty()) {
        for (std::size_t i = 0; i < sample.labels.size(); ++i) {
          out += i == 0 ? '{' : ',';
          out += sample.labels[i].name;
          out += "=\"";
          append_escaped(out, sample.labels[i].value, true);
          out += '"';
        }
        out += '}';
      }
      fmt::format_to(std::back_inserter(out), " {}\n", sample.value);
    }
  }
  return out;
}

}  // namespace quillon::server
