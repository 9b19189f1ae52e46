// SPDX-License-Identifier: MIT
// What the smoke tests read from the benchmark tools: where they are, and the "key=value"
// fields of their result lines.
#pragma once

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>

namespace quillon::bench {

// Path of a benchmark tool, from QUILLON_BENCH_DIR that CTest sets; empty without it.
inline std::string tool(const char* name) {
  const char* dir = std::getenv("QUILLON_BENCH_DIR");
  return dir != nullptr ? std::string(dir) + "/" + name : "";
}

// "name a=1 b=2" as {a: 1, b: 2}.
inline std::map<std::string, double> fields(const std::string& line) {
  std::map<std::string, double> result;
  std::istringstream words(line);
  std::string word;
  while (words >> word) {
    const auto eq = word.find('=');
    if (eq == std::string::npos) continue;
    try {
      result[word.substr(0, eq)] = std::stod(word.substr(eq + 1));
    } catch (const std::exception&) {
    }
  }
  return result;
}

// The fields of the line of `text` that starts with `name` (empty when there is none).
inline std::map<std::string, double> fields(const std::string& text, const std::string& name) {
  const auto at = text.starts_with(name + " ") ? 0 : text.find("\n" + name + " ");
  if (at == std::string::npos) return {};
  const auto start = at == 0 ? 0 : at + 1;
  return fields(text.substr(start, text.find('\n', start) - start));
}

}  // namespace quillon::bench
