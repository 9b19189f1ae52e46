// SPDX-License-Identifier: MIT
// The conventions that every program's command line here follows, on top of CLI11: the help
// layout, value options whose refusals name the argument, -h/--help at every level, attached
// empty values, and the texts of parse failures in the programs' own words.
#pragma once

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/utf8.hpp"

namespace quillon::cli {

// An attached empty value ("--port=") reaches the parser as "--port=" + EMPTY_MARK: the parser
// would otherwise take the next argument as the value. No process argument can hold a NUL byte,
// so the mark is removed again wherever the text comes back out.
inline constexpr char EMPTY_MARK = '\0';
std::string without_empty_mark(std::string text);

// The process arguments as the parser takes them: last first, attached empty values marked.
std::vector<std::string> parser_arguments(int argc, const char* const* argv);

// Help layout: "-s, --server <SERVER>", then the help text with the default, the possible values
// and the requiredness of the argument.
class HelpFormatter final : public CLI::Formatter {
 public:
  void set_possible_values(const CLI::Option* option, std::vector<std::string> values) {
    possible_values_[option] = std::move(values);
  }
  std::string make_option_name(const CLI::Option* option, bool is_positional) const override;
  std::string make_option_opts(const CLI::Option* option) const override;
  std::string make_option_desc(const CLI::Option* option) const override;

 private:
  std::map<const CLI::Option*, std::vector<std::string>> possible_values_;
};

// A program's command definition, and what a parse leaves in it that the conventions need.
struct CommandLine {
  CommandLine(std::string_view program, std::string_view description);
  CommandLine(const CommandLine&) = delete;
  CommandLine& operator=(const CommandLine&) = delete;

  std::string program;  // the program's name, as usage lines and pointers to help show it
  CLI::App app;
  std::shared_ptr<HelpFormatter> formatter = std::make_shared<HelpFormatter>();
  const CLI::App* failed_app = nullptr;  // the command whose value was refused
};

// "--port <PORT>": how a refusal names the argument.
std::string argument_display(std::string_view names, std::string_view value_name);

// An option of `app` with one value named `value_name`, which `parser` turns into `target` or
// refuses with its message. A value that is not UTF-8 is refused before the parser sees it.
// A refusal is a CLI::ValidationError that names the argument, and it marks `app` as the command
// whose usage goes with the message.
template <typename T, typename Parser>
CLI::Option* add_value_option(CommandLine& command, CLI::App& app, std::string names,
                              std::string_view value_name, std::string help, Parser parser,
                              std::optional<T>& target) {
  auto display = argument_display(names, value_name);
  auto* option = app.add_option_function<std::string>(
      std::move(names),
      [&command, &app, &target, parser, display](const std::string& raw) {
        const std::string text = without_empty_mark(raw);
        if (!utf8::is_valid(text)) {
          command.failed_app = &app;
          throw CLI::ValidationError(fmt::format("invalid UTF-8 in the value of '{}'", display));
        }
        auto value = parser(text);
        if (!value) {
          command.failed_app = &app;
          throw CLI::ValidationError(
              fmt::format("invalid value '{}' for '{}': {}", text, display, value.error()));
        }
        target = std::move(*value);
      },
      std::move(help));
  option->type_name(std::string(value_name));
  return option;
}

// -h/--help, acting as soon as it is seen.
void add_help_flag(CLI::App& app);

// "<program>" for the top level, "<program> <subcommand>" for a subcommand.
std::string command_name(const CommandLine& command, const CLI::App& app);

// "error: <message>", the usage of the command concerned and a pointer to its help.
void print_error(std::ostream& err, const CommandLine& command, const CLI::App& app,
                 std::string_view message);

// A parse failure as its message and the command whose usage goes with it.
std::pair<std::string, const CLI::App*> describe_failure(const CommandLine& command,
                                                         const CLI::Error& error);

}  // namespace quillon::cli
