#include "cli.hpp"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <charconv>
#include <exception>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/address.hpp"
#include "platform/base64.hpp"
#include "platform/utf8.hpp"
#include "platform/version.hpp"

namespace quillon::cli {

namespace {

constexpr std::string_view DESCRIPTION = "Run a Quillon obfuscator as a standalone local proxy";
constexpr std::string_view UDP_OVER_TCP = "udp-over-tcp";
constexpr std::string_view LWO = "lwo";
constexpr std::string_view HELP = "help";

// An attached empty value ("--port=") reaches the parser as "--port=" + EMPTY_MARK: the parser
// would otherwise take the next argument as the value. No process argument can hold a NUL byte,
// so the mark is removed again wherever the text comes back out.
constexpr char EMPTY_MARK = '\0';

std::string without_empty_mark(std::string text) {
  std::erase(text, EMPTY_MARK);
  return text;
}

// Help layout: "-s, --server <SERVER>", then the help text with the default, the possible values
// and the requiredness of the argument.
class HelpFormatter final : public CLI::Formatter {
 public:
  void set_possible_values(const CLI::Option* option, std::vector<std::string> values) {
    possible_values_[option] = std::move(values);
  }

  std::string make_option_name(const CLI::Option* option, bool is_positional) const override {
    if (is_positional) return option->get_name(true, false);
    std::string names = option->get_name(false, true);
    std::string out;
    for (const char c : names) {
      out += c;
      if (c == ',') out += ' ';
    }
    return out;
  }

  std::string make_option_opts(const CLI::Option* option) const override {
    if (option->get_expected_max() == 0) return {};  // a flag
    return " <" + option->get_type_name() + ">";
  }

  std::string make_option_desc(const CLI::Option* option) const override {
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

 private:
  std::map<const CLI::Option*, std::vector<std::string>> possible_values_;
};

// The command definition together with what a parse leaves in it.
struct Command {
  CLI::App app{std::string(DESCRIPTION), std::string(PROGRAM_NAME)};
  std::shared_ptr<HelpFormatter> formatter = std::make_shared<HelpFormatter>();
  CLI::App* udp_over_tcp = nullptr;
  CLI::App* lwo = nullptr;
  CLI::App* help = nullptr;

  ParsedCommandLine parsed;
  std::string help_subject;              // the subcommand whose help it asks for, if any
  const CLI::App* failed_app = nullptr;  // the command whose value was refused
};

// "--port <PORT>": how a refusal names the argument.
std::string argument_display(std::string_view names, std::string_view value_name) {
  const auto long_name = names.find("--");
  return fmt::format("{} <{}>", names.substr(long_name, names.find(',', long_name) - long_name),
                     value_name);
}

template <typename T, typename Parser>
CLI::Option* add_value_option(Command& command, CLI::App& app, std::string names,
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

// -h/--help at every level and -V/--version at the top act as soon as they are seen.
void add_help_flag(CLI::App& app) {
  app.set_help_flag();
  app.add_flag_callback(
         "-h,--help", [] { throw CLI::CallForHelp(); }, "Print this help and exit")
      ->trigger_on_parse();
}

void define(Command& command) {
  CLI::App& app = command.app;
  auto& parsed = command.parsed;
  command.formatter->column_width(36);
  app.formatter(command.formatter);
  add_help_flag(app);
  app.set_version_flag("-V,--version", fmt::format("{} {}", PROGRAM_NAME, VERSION),
                       "Print version and exit")
      ->trigger_on_parse();

  add_value_option(command, app, "-s,--server", "SERVER", "Server IPv4 or IPv6 address",
                   parse_server, parsed.server)
      ->required();
  add_value_option(command, app, "-p,--port", "PORT", "Server port", parse_port, parsed.port)
      ->required();
  add_value_option(command, app, "-l,--listen-port", "LISTEN_PORT",
                   "Local UDP port to listen on (127.0.0.1). Defaults to OS-assigned", parse_port,
                   parsed.listen_port);
  add_value_option(command, app, "--fwmark", "FWMARK",
                   "Fwmark applied to the obfuscator's outbound socket (Linux only)", parse_fwmark,
                   parsed.fwmark);

  app.require_subcommand(1);
  command.udp_over_tcp =
      app.add_subcommand(std::string(UDP_OVER_TCP), "Tunnel WireGuard UDP through a TCP stream");
  add_help_flag(*command.udp_over_tcp);

  command.lwo = app.add_subcommand(std::string(LWO),
                                   "Obfuscate WireGuard UDP with Lightweight Obfuscation (LWO)");
  CLI::App& lwo = *command.lwo;
  add_help_flag(lwo);
  add_value_option(command, lwo, "--server-public-key", "SERVER_PUBLIC_KEY",
                   "Server WireGuard public key (base64). Required by LWO", parse_key,
                   parsed.server_public_key)
      ->required();
  add_value_option(command, lwo, "--public-key", "PUBLIC_KEY",
                   "Client WireGuard public key (base64). Required by LWO v1", parse_key,
                   parsed.public_key);
  // When the option is absent its default is parsed as if it had been given.
  auto* version = add_value_option(command, lwo, "--lwo-version", "LWO_VERSION",
                                   "LWO protocol version", parse_lwo_version, parsed.lwo_version);
  version->default_str("v1")->force_callback();
  command.formatter->set_possible_values(version, {"v1", "v2"});

  command.help =
      app.add_subcommand(std::string(HELP), "Print this help, or the help of the given subcommand");
  add_help_flag(*command.help);
  command.help->add_option("subcommand", command.help_subject, "The subcommand to describe")
      ->type_name("SUBCOMMAND");
  // Acts as soon as the help subcommand is parsed, before the checks of the top level, which
  // would miss the required arguments; the parse ends with the only Success that it can raise.
  command.help->parse_complete_callback([] { throw CLI::Success(); });
}

std::string usage_of(const Command& command, const CLI::App& app) {
  const std::string name = &app == &command.app
                               ? std::string(PROGRAM_NAME)
                               : fmt::format("{} {}", PROGRAM_NAME, app.get_name());
  return command.formatter->make_usage(&app, name);
}

// "error: <message>", the usage of the command concerned and a pointer to its help.
void print_error(std::ostream& err, const Command& command, const CLI::App& app,
                 std::string_view message) {
  const std::string help_command = &app == &command.app
                                       ? std::string(PROGRAM_NAME)
                                       : fmt::format("{} {}", PROGRAM_NAME, app.get_name());
  err << "error: " << utf8::replace_invalid(without_empty_mark(std::string(message))) << "\n\n"
      << usage_of(command, app) << "\nFor more information, run '" << help_command << " --help'.\n"
      << std::flush;
}

const CLI::App* chosen_subcommand(const Command& command) {
  const auto chosen = command.app.get_subcommands();
  return chosen.empty() ? nullptr : chosen.front();
}

std::string not_expected(const std::vector<std::string>& arguments) {
  std::string text = arguments.size() > 1 ? "The following arguments were not expected:"
                                          : "The following argument was not expected:";
  for (const auto& argument : arguments) text += " " + argument;
  return text;
}

// Turns a parse failure into its message and the command whose usage goes with it.
std::pair<std::string, const CLI::App*> describe_failure(const Command& command,
                                                         const CLI::Error& error) {
  const CLI::App& top = command.app;
  const CLI::App* sub = chosen_subcommand(command);
  const std::string name = error.get_name();
  std::string message = error.what();

  if (command.failed_app != nullptr) return {message, command.failed_app};

  // Leftover arguments, listed in command-line order (the parser's own text lists them in
  // reverse and names the command where the error's name belongs).
  if (top.remaining_size() > 0) {
    const auto leftover = top.remaining();
    if (sub == nullptr && !leftover.front().starts_with("-")) {
      return {fmt::format("The subcommand '{}' wasn't recognized", leftover.front()), &top};
    }
    return {not_expected(leftover), &top};
  }
  if (sub != nullptr && sub->remaining_size() > 0) {
    return {not_expected(sub->remaining()), sub};
  }

  // Messages that start with an argument's name belong to the command that defines it; the
  // parser's texts about a missing, repeated or absent value are put in this program's words.
  const CLI::App* owner = &top;
  if (message.starts_with("-")) {
    const std::string option = message.substr(0, message.find_first_of(": "));
    if (sub != nullptr && sub->get_option_no_throw(option) != nullptr) owner = sub;
    const CLI::Option* definition = owner->get_option_no_throw(option);
    if (definition != nullptr) {
      const std::string display = fmt::format("{} <{}>", option, definition->get_type_name());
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

int print_help_command(const Command& command, std::ostream& out, std::ostream& err) {
  if (command.help_subject.empty()) {
    out << command.formatter->make_help(&command.app, std::string(PROGRAM_NAME),
                                        CLI::AppFormatMode::Normal);
    return 0;
  }
  for (const CLI::App* sub : {command.udp_over_tcp, command.lwo, command.help}) {
    if (sub->get_name() == command.help_subject) {
      out << command.formatter->make_help(sub, fmt::format("{} {}", PROGRAM_NAME, sub->get_name()),
                                          CLI::AppFormatMode::Normal);
      return 0;
    }
  }
  print_error(err, command, *command.help,
              fmt::format("The subcommand '{}' wasn't recognized", command.help_subject));
  return 2;
}

// The parse itself: either the values as the parser leaves them, or the exit status after the
// help, the version or the error has been printed.
std::expected<ParsedCommandLine, int> parse(int argc, const char* const* argv, std::ostream& out,
                                            std::ostream& err) {
  Command command;
  define(command);

  if (argc <= 1) {
    err << command.app.help() << std::flush;
    return std::unexpected(2);
  }

  // The parser takes the arguments last first.
  std::vector<std::string> arguments;
  arguments.reserve(static_cast<std::size_t>(argc - 1));
  for (int i = argc - 1; i > 0; --i) {
    std::string argument = argv[i];
    if (argument.starts_with("--") && argument.find('=') == argument.size() - 1) {
      argument += EMPTY_MARK;
    }
    arguments.push_back(std::move(argument));
  }

  try {
    command.app.parse(std::move(arguments));
  } catch (const CLI::CallForHelp&) {
    out << command.app.help() << std::flush;
    return std::unexpected(0);
  } catch (const CLI::CallForVersion& version) {
    out << version.what() << '\n' << std::flush;
    return std::unexpected(0);
  } catch (const CLI::Success&) {
    const int status = print_help_command(command, out, err);
    out << std::flush;
    return std::unexpected(status);
  } catch (const CLI::Error& error) {
    const auto [message, app] = describe_failure(command, error);
    print_error(err, command, *app, message);
    return std::unexpected(2);
  }

  if (const CLI::App* sub = chosen_subcommand(command)) {
    command.parsed.subcommand = sub->get_name();
  }
  return std::move(command.parsed);
}

}  // namespace

std::expected<Config, int> parse_command_line(int argc, const char* const* argv, std::ostream& out,
                                              std::ostream& err) {
  try {
    auto parsed = parse(argc, argv, out, err);
    if (!parsed) return std::unexpected(parsed.error());
    auto config = take_values(*parsed);
    if (!config) {
      // The definition is built again for the usage that goes with the message.
      Command command;
      define(command);
      print_error(err, command, command.app, config.error());
      return std::unexpected(2);
    }
    return *config;
  } catch (const std::exception& failure) {
    err << "error: " << failure.what() << '\n' << std::flush;
    return std::unexpected(2);
  }
}

std::expected<Config, int> parse_command_line(int argc, const char* const* argv) {
  return parse_command_line(argc, argv, std::cout, std::cerr);
}

std::expected<Config, std::string> take_values(const ParsedCommandLine& parsed) {
  const auto missing = [](std::string_view id) {
    return std::unexpected(fmt::format("The following required argument was not provided: {}", id));
  };
  if (!parsed.server) return missing("server");
  if (!parsed.port) return missing("port");

  Config config;
  if (parsed.server->is_v4()) {
    config.server_ipv4 = parsed.server->to_v4();
  } else {
    config.server_ipv6 = parsed.server->to_v6();
  }
  config.server_port = *parsed.port;
  config.listen_port = parsed.listen_port.value_or(0);
  config.fwmark = parsed.fwmark;

  if (!parsed.subcommand) {
    return std::unexpected(std::string("A subcommand is required but one was not provided."));
  }
  if (*parsed.subcommand == UDP_OVER_TCP) {
    config.method = ObfuscationMethod::UdpOverTcp;
    config.lwo_version = LwoVersion::V1;
  } else if (*parsed.subcommand == LWO) {
    if (!parsed.server_public_key) return missing("server_public_key");
    if (!parsed.lwo_version) return missing("lwo_version");
    config.method = ObfuscationMethod::Lwo;
    config.server_public_key = parsed.server_public_key;
    config.public_key = parsed.public_key;
    config.lwo_version = *parsed.lwo_version;
  } else {
    return std::unexpected(
        fmt::format("The subcommand '{}' wasn't recognized", *parsed.subcommand));
  }
  return config;
}

std::expected<asio::ip::address, std::string> parse_server(std::string_view text) {
  if (auto address = net::parse_ip_literal(text)) return *address;
  return std::unexpected(std::string("invalid IP address syntax"));
}

std::expected<std::uint16_t, std::string> parse_port(std::string_view text) {
  const auto invalid = [text] { return std::unexpected(fmt::format("invalid port '{}'", text)); };
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return invalid();
  unsigned value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return invalid();
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > std::numeric_limits<std::uint16_t>::max()) return invalid();
  }
  if (value == 0) return std::unexpected(std::string("port cannot be 0"));
  return static_cast<std::uint16_t>(value);
}

std::expected<std::uint32_t, std::string> parse_fwmark(std::string_view text) {
  // A signed 64-bit decimal integer first, then the range of a mark.
  std::string_view digits = text;
  bool negative = false;
  if (digits.starts_with('+') || digits.starts_with('-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (text.empty()) return std::unexpected(std::string("an empty text is not an integer"));
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::unexpected(std::string("invalid digit found in the text"));
  }
  // Accumulated negatively so that the most negative 64-bit value is reachable.
  std::int64_t value = 0;
  for (const char c : digits) {
    const int digit = c - '0';
    if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10) {
      return std::unexpected(std::string(negative ? "number too small for a 64-bit integer"
                                                  : "number too large for a 64-bit integer"));
    }
    value = value * 10 - digit;
  }
  if (!negative) {
    if (value == std::numeric_limits<std::int64_t>::min()) {
      return std::unexpected(std::string("number too large for a 64-bit integer"));
    }
    value = -value;
  }
  constexpr std::int64_t MAX_MARK = std::numeric_limits<std::uint32_t>::max();
  if (value < 0 || value > MAX_MARK) {
    return std::unexpected(fmt::format("{} is not in the range 0 to {}", value, MAX_MARK));
  }
  return static_cast<std::uint32_t>(value);
}

std::expected<WireGuardKey, std::string> parse_key(std::string_view text) {
  auto bytes = base64_decode(text);
  if (!bytes) return std::unexpected("invalid base64 key: " + bytes.error());
  WireGuardKey key;
  if (bytes->size() != key.size()) {
    return std::unexpected(fmt::format("WireGuard key must be 32 bytes, got {}", bytes->size()));
  }
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

std::expected<LwoVersion, std::string> parse_lwo_version(std::string_view text) {
  if (text == "v1") return LwoVersion::V1;
  if (text == "v2") return LwoVersion::V2;
  return std::unexpected(std::string("possible values are v1, v2"));
}

}  // namespace quillon::cli
