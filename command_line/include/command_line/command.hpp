// SPDX-License-Identifier: MIT
// The conventions that every program's command line here follows, on top of CLI11: the help
// layout, value options whose refusals name the argument, -h/--help at every level, attached
// empty values, and the texts of parse failures in the programs' own words.
#pragma once

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <functional>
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

// The value that `parser` makes of `raw`, or a CLI::ValidationError that names the argument
// (`display`) and marks `app` as the command whose usage goes with the message. A value that is
// not UTF-8 is refused before the parser sees it.
template <typename Parser>
auto parse_value(CommandLine& command, const CLI::App& app, const std::string& display,
                 const Parser& parser, const std::string& raw) {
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
  return std::move(*value);
}

// An option of `app` with one value named `value_name`, which `parser` turns into `target` or
// refuses with its message (parse_value).
template <typename T, typename Parser>
CLI::Option* add_value_option(CommandLine& command, CLI::App& app, std::string names,
                              std::string_view value_name, std::string help, Parser parser,
                              std::optional<T>& target) {
  auto display = argument_display(names, value_name);
  auto* option = app.add_option_function<std::string>(
      std::move(names),
      [&command, &app, &target, parser, display](const std::string& raw) {
        target = parse_value(command, app, display, parser, raw);
      },
      std::move(help));
  option->type_name(std::string(value_name));
  return option;
}

// The same for an option that may be given more than once: each value is appended to
// `targets`, in command-line order.
template <typename T, typename Parser>
CLI::Option* add_values_option(CommandLine& command, CLI::App& app, std::string names,
                               std::string_view value_name, std::string help, Parser parser,
                               std::vector<T>& targets) {
  auto display = argument_display(names, value_name);
  auto* option = app.add_option_function<std::vector<std::string>>(
      std::move(names),
      [&command, &app, &targets, parser, display](const std::vector<std::string>& raw) {
        for (const auto& given : raw) {
          targets.push_back(parse_value(command, app, display, parser, given));
        }
      },
      std::move(help));
  option->type_name(std::string(value_name))
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  return option;
}

// -h/--help, acting as soon as it is seen.
void add_help_flag(CLI::App& app);

// The top level as every program here has it: the help layout with its option column,
// -h/--help, and -V/--version printing "<program> <version>".
void define_top_level(CommandLine& command, std::string_view version);

// "<program>" for the top level, "<program> <subcommand>" for a subcommand.
std::string command_name(const CommandLine& command, const CLI::App& app);

// "error: <message>", the usage of the command concerned and a pointer to its help.
void print_error(std::ostream& err, const CommandLine& command, const CLI::App& app,
                 std::string_view message);

// A parse failure as its message and the command whose usage goes with it.
std::pair<std::string, const CLI::App*> describe_failure(const CommandLine& command,
                                                         const CLI::Error& error);

// Parses the process arguments into the definition of `command` as every program here does: no
// argument at all prints the help on `err` (status 2); -h/--help and -V/--version print on `out`
// (status 0); a refusal prints "error: <message>" with the usage concerned on `err` (status 2).
// A CLI::Success that the program's own definition raises (a help subcommand) is answered by
// `on_success`, which returns the status. Nothing when the arguments parsed, else the status to
// exit with.
std::optional<int> parse_arguments(CommandLine& command, int argc, const char* const* argv,
                                   std::ostream& out, std::ostream& err,
                                   const std::function<int()>& on_success = {});

}  // namespace quillon::cli
