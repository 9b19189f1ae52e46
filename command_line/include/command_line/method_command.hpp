// SPDX-License-Identifier: MIT
// The methods' subcommands, as both programs define them from a table: one row per method with
// the options of its subcommand and how their values go into the program's configuration.
#pragma once

#include <CLI/CLI.hpp>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "command_line/command.hpp"
#include "obfuscators/config.hpp"

namespace quillon::cli {

// `Command` is the program's CommandLine with the values a parse leaves (`Parsed`); `Config` is
// what the program fills, with a `method` of its own.
template <typename Command, typename Parsed, typename Config>
struct MethodCommand {
  ObfuscationMethod method;  // the subcommand is the method's name
  std::string_view help;
  // Defines the subcommand's own options. Null: it has none.
  void (*define)(Command& command, CLI::App& subcommand);
  // Takes the method's own values; the error is the message to show. Null: it has none.
  std::expected<void, std::string> (*take)(const Parsed& parsed, Config& config);

  // Sets the method in `config` and takes its own values.
  std::expected<void, std::string> apply(const Parsed& parsed, Config& config) const {
    config.method = method;
    if (take == nullptr) return {};
    return take(parsed, config);
  }
};

// One subcommand per row, in order, with -h/--help, of which the command line needs exactly one.
// The subcommands, in the order of the rows.
template <typename Command, typename Parsed, typename Config, std::size_t N>
std::vector<CLI::App*> define_method_commands(
    Command& command, const MethodCommand<Command, Parsed, Config> (&methods)[N]) {
  command.app.require_subcommand(1);
  std::vector<CLI::App*> subcommands;
  for (const auto& method : methods) {
    CLI::App* subcommand = command.app.add_subcommand(std::string(method_name(method.method)),
                                                      std::string(method.help));
    add_help_flag(*subcommand);
    if (method.define != nullptr) method.define(command, *subcommand);
    subcommands.push_back(subcommand);
  }
  return subcommands;
}

// The row whose subcommand is `name`, or null.
template <typename Row, std::size_t N>
const Row* find_method_command(const Row (&methods)[N], std::string_view name) {
  for (const auto& method : methods) {
    if (method_name(method.method) == name) return &method;
  }
  return nullptr;
}

}  // namespace quillon::cli
