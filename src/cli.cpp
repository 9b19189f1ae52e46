// SPDX-License-Identifier: MIT
#include "cli.hpp"

#include <fmt/format.h>

#include <exception>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "command_line/command.hpp"
#include "command_line/method_command.hpp"
#include "platform/version.hpp"

namespace quillon::cli {

namespace {

constexpr std::string_view DESCRIPTION = "Run a Quillon obfuscator as a standalone local proxy";
constexpr std::string_view HELP = "help";

// The command definition together with what a parse leaves in it.
struct Command : CommandLine {
  Command() : CommandLine(PROGRAM_NAME, DESCRIPTION) {}

  std::vector<const CLI::App*> subcommands;  // the methods', then help
  CLI::App* help = nullptr;

  ParsedCommandLine parsed;
  std::string help_subject;  // the subcommand whose help it asks for, if any
};

// ---------------------------------------------------------------------------------------------
// The methods: one row each, with the options of its subcommand and how its values go into the
// configuration.

void define_lwo(Command& command, CLI::App& lwo) {
  auto& parsed = command.parsed;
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
}

std::string missing(std::string_view id) {
  return fmt::format("The following required argument was not provided: {}", id);
}

std::expected<void, std::string> take_lwo(const ParsedCommandLine& parsed, Config& config) {
  if (!parsed.server_public_key) return std::unexpected(missing("server_public_key"));
  if (!parsed.lwo_version) return std::unexpected(missing("lwo_version"));
  config.server_public_key = parsed.server_public_key;
  config.public_key = parsed.public_key;
  config.lwo_version = *parsed.lwo_version;
  return {};
}

constexpr MethodCommand<Command, ParsedCommandLine, Config> METHODS[] = {
    {ObfuscationMethod::UdpOverTcp, "Tunnel WireGuard UDP through a TCP stream", nullptr, nullptr},
    {ObfuscationMethod::Lwo, "Obfuscate WireGuard UDP with Lightweight Obfuscation (LWO)",
     define_lwo, take_lwo},
};

// ---------------------------------------------------------------------------------------------

void define(Command& command) {
  CLI::App& app = command.app;
  auto& parsed = command.parsed;
  define_top_level(command, VERSION);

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

  for (CLI::App* subcommand : define_method_commands(command, METHODS)) {
    command.subcommands.push_back(subcommand);
  }

  command.help =
      app.add_subcommand(std::string(HELP), "Print this help, or the help of the given subcommand");
  add_help_flag(*command.help);
  command.help->add_option("subcommand", command.help_subject, "The subcommand to describe")
      ->type_name("SUBCOMMAND");
  // Acts as soon as the help subcommand is parsed, before the checks of the top level, which
  // would miss the required arguments; the parse ends with the only Success that it can raise.
  command.help->parse_complete_callback([] { throw CLI::Success(); });
  command.subcommands.push_back(command.help);
}

int print_help_command(const Command& command, std::ostream& out, std::ostream& err) {
  if (command.help_subject.empty()) {
    out << command.formatter->make_help(&command.app, command.program, CLI::AppFormatMode::Normal);
    return 0;
  }
  for (const CLI::App* sub : command.subcommands) {
    if (sub->get_name() == command.help_subject) {
      out << command.formatter->make_help(sub, command_name(command, *sub),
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
  if (const auto status = parse_arguments(command, argc, argv, out, err,
                                          [&] { return print_help_command(command, out, err); })) {
    return std::unexpected(*status);
  }

  if (const auto chosen = command.app.get_subcommands(); !chosen.empty()) {
    command.parsed.subcommand = chosen.front()->get_name();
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
  if (!parsed.server) return std::unexpected(missing("server"));
  if (!parsed.port) return std::unexpected(missing("port"));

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
  if (const auto* method = find_method_command(METHODS, *parsed.subcommand)) {
    if (auto taken = method->apply(parsed, config); !taken) return std::unexpected(taken.error());
    return config;
  }
  return std::unexpected(fmt::format("The subcommand '{}' wasn't recognized", *parsed.subcommand));
}

}  // namespace quillon::cli
