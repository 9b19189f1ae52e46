// SPDX-License-Identifier: MIT
#include "command_line/command.hpp"

namespace quillon::cli {
namespace {

// Lists what the parse has entered so far, not what is defined, so it also answers after a parse
// that failed midway.
const CLI::App* chosen_subcommand(const CommandLine& command) {
  const auto chosen = command.app.get_subcommands();
  return chosen.empty() ? nullptr : chosen.front();
}

std::string not_expected(const std::vector<std::string>& arguments) {
  std::string text = arguments.size() > 1 ? "The following arguments were not expected:"
                                          : "The following argument was not expected:";
  for (const auto& argument : arguments) text += " " + argument;
  return text;
}

}  // namespace

std::string without_empty_mark(std::string text) {
  std::erase(text, EMPTY_MARK);
  return text;
}

// CLI11 takes arguments off the end of a vector, hence the backward walk, which leaves out
// argv[0]: {prog, a, --port=} becomes {--port= with the mark, a}.
std::vector<std::string> parser_arguments(int argc, const char* const* argv) {
  std::vector<std::string> arguments;
  arguments.reserve(static_cast<std::size_t>(argc > 1 ? argc - 1 : 0));
  for (int i = argc - 1; i > 0; --i) {
    std::string argument = argv[i];
    // Marked only if the first '=' is the last character: --port= is, --key=abc= is not. The dash
    // test also keeps out an empty argument, where a failed find would equal the wrapped size() -
    // 1.
    if (argument.starts_with("--") && argument.find('=') == argument.size() - 1) {
      argument += EMPTY_MARK;
    }
    arguments.push_back(std::move(argument));
  }
  return arguments;
}

std::string HelpFormatter::make_option_name(const CLI::Option* option, bool is_positional) const {
  if (is_positional) return option->get_name(true, false);
  std::string names = option->get_name(false, true);
  std::string out;
  // CLI11 joins the names without a space, so -s,--server becomes -s, --server.
  for (const char c : names) {
    out += c;
    if (c == ',') out += ' ';
  }
  return out;
}

std::string HelpFormatter::make_option_opts(const CLI::Option* option) const {
  if (option->get_expected_max() == 0) return {};  // a flag
  return " <" + option->get_type_name() + ">";
}

std::string HelpFormatter::make_option_desc(const CLI::Option* option) const {
  std::string text = option->get_description();
  if (option->get_required()) text += " [required]";
  if (!option->get_default_str().empty()) {
    text += " [default: " + option->get_default_str() + "]";
  }
  if (const auto found = possible_values_.find(option); found != possible_values_.end()) {
    text += " [possible values: ";
    for (std::size_t i = 0; i < found->second.size(); ++i) {
      if (i > 0) text += ", ";
      text += found->second[i];
    }
    text += "]";
  }
  return text;
}

CommandLine::CommandLine(std::string_view program, std::string_view description)
    : program(program), app(std::string(description), std::string(program)) {}

std::string argument_display(std::string_view names, std::string_view value_name) {
  // For -p,--port the long name starts at 3 and no comma follows, so substr runs to the end:
  // --port. The names must contain a long one, else substr throws std::out_of_range.
  const auto long_name = names.find("--");
  return fmt::format("{} <{}>", names.substr(long_name, names.find(',', long_name) - long_name),
                     value_name);
}

void add_help_flag(CLI::App& app) {
  // Removes the help flag that CLI11 creates by itself, as adding the same names next to it would
  // throw. With trigger_on_parse, CallForHelp leaves the parse before missing required arguments
  // are noticed.
  app.set_help_flag();
  app.add_flag_callback(
         "-h,--help", [] { throw CLI::CallForHelp(); }, "Print this help and exit")
      ->trigger_on_parse();
}

void define_top_level(CommandLine& command, std::string_view version) {
  // The app shares this formatter, so possible values recorded later still reach the help. A
  // subcommand takes its parent's formatter when it is added, so this must run before subcommands
  // are defined.
  command.formatter->column_width(36);
  command.app.formatter(command.formatter);
  add_help_flag(command.app);
  command.app
      .set_version_flag("-V,--version", fmt::format("{} {}", command.program, version),
                        "Print version and exit")
      ->trigger_on_parse();
}

std::string command_name(const CommandLine& command, const CLI::App& app) {
  return &app == &command.app ? command.program
                              : fmt::format("{} {}", command.program, app.get_name());
}

void print_error(std::ostream& err, const CommandLine& command, const CLI::App& app,
                 std::string_view message) {
  const std::string name = command_name(command, app);
  // The message can quote raw arguments, so bytes that are not UTF-8 are replaced before it is
  // written.
  err << "error: " << utf8::replace_invalid(without_empty_mark(std::string(message))) << "\n\n"
      << command.formatter->make_usage(&app, name) << "\nFor more information, run '" << name
      << " --help'.\n"
      << std::flush;
}

std::pair<std::string, const CLI::App*> describe_failure(const CommandLine& command,
                                                         const CLI::Error& error) {
  const CLI::App& top = command.app;
  const CLI::App* sub = chosen_subcommand(command);
  const std::string name = error.get_name();
  std::string message = error.what();

  // parse_value has already written the full message here, so nothing below may reword it.
  if (command.failed_app != nullptr) return {message, command.failed_app};

  // Leftover arguments, listed in command-line order (the parser's own text lists them in
  // reverse and names the command where the error's name belongs).
  if (top.remaining_size() > 0) {
    const auto leftover = top.remaining();
    // With no subcommand chosen, a bare first word is taken for a mistyped one: for foo --bar only
    // foo is named.
    if (sub == nullptr && !leftover.front().starts_with("-")) {
      return {fmt::format("The subcommand '{}' wasn't recognized", leftover.front()), &top};
    }
    return {not_expected(leftover), &top};
  }
  if (sub != nullptr && sub->remaining_size() > 0) {
    return {not_expected(sub->remaining()), sub};
  }

  // Messages that start with an argument's name belong to the command that defines it; the
  // parser's texts about a missing, repeated or absent value are put in the programs' words.
  const CLI::App* owner = &top;
  if (message.starts_with("-")) {
    const std::string option = message.substr(0, message.find_first_of(": "));
    // The subcommand is asked first, so an option that both levels define is shown with the
    // subcommand's usage.
    if (sub != nullptr && sub->get_option_no_throw(option) != nullptr) owner = sub;
    const CLI::Option* definition = owner->get_option_no_throw(option);
    if (definition != nullptr) {
      const std::string display = fmt::format("{} <{}>", option, definition->get_type_name());
      // These tests match CLI11's English wording, and a text that fits none passes unchanged. A
      // RequiredError "--server is required" with type name SERVER becomes "the required argument
      // '--server <SERVER>' was not provided".
      if (name == "ArgumentMismatch" && message.ends_with(" missing")) {
        message = fmt::format("a value is required for '{}' but none was supplied", display);
      } else if (name == "ArgumentMismatch" && message.find("At Most") != std::string::npos) {
        message = fmt::format("the argument '{}' cannot be given more than once", display);
      } else if (name == "RequiredError" && message.ends_with(" is required")) {
        message = fmt::format("the required argument '{}' was not provided", display);
      }
    }
  }
  return {message, owner};
}

std::optional<int> parse_arguments(CommandLine& command, int argc, const char* const* argv,
                                   std::ostream& out, std::ostream& err,
                                   const std::function<int()>& on_success) {
  if (argc <= 1) {
    err << command.app.help() << std::flush;
    return 2;
  }
  // The order of the handlers matters: CallForHelp and CallForVersion derive from Success, and
  // Success from Error, so a base class caught earlier would take them and change the status.
  try {
    command.app.parse(parser_arguments(argc, argv));
  } catch (const CLI::CallForHelp&) {
    // Once a subcommand has been entered, help() on the top level gives that subcommand's help.
    out << command.app.help() << std::flush;
    return 0;
  } catch (const CLI::CallForVersion& version) {
    out << version.what() << '\n' << std::flush;
    return 0;
  } catch (const CLI::Success&) {
    if (!on_success) throw;
    const int status = on_success();
    out << std::flush;
    return status;
  } catch (const CLI::Error& error) {
    const auto [message, app] = describe_failure(command, error);
    print_error(err, command, *app, message);
    return 2;
  }
  return std::nullopt;
}

}  // namespace quillon::cli
