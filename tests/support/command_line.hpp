// SPDX-License-Identifier: MIT
// A program's command-line parser run in process, as the program would run it: the arguments
// behind the program's name, and what it writes to each stream.
#pragma once

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace quillon::test {

template <typename Result>
struct ParseRun {
  Result result;
  std::string out;
  std::string err;
};

// Calls `parse(argc, argv, out, err)` with `program` and `args`.
template <typename Parse>
auto run_parser(const Parse& parse, std::string_view program, std::vector<std::string> args) {
  args.insert(args.begin(), std::string(program));
  std::vector<const char*> argv;
  for (const auto& arg : args) argv.push_back(arg.c_str());
  argv.push_back(nullptr);
  std::ostringstream out;
  std::ostringstream err;
  auto result = parse(static_cast<int>(args.size()), argv.data(), out, err);
  return ParseRun<decltype(result)>{std::move(result), out.str(), err.str()};
}

}  // namespace quillon::test
