// SPDX-License-Identifier: MIT
#include "server_cli.hpp"

#include <fmt/format.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "command_line/command.hpp"
#include "command_line/method_command.hpp"
#include "command_line/values.hpp"
#include "platform/address.hpp"
#include "platform/version.hpp"

namespace quillon::server::cli {
namespace {

using quillon::cli::add_help_flag;
using quillon::cli::add_value_option;
using quillon::cli::add_values_option;
using quillon::cli::CommandLine;

// Turns the server program's arguments into a ServerConfig, or prints what the user should see and
// gives an exit status. parse_command_line builds a Command, and define registers its options,
// whose value parsers fill command.parsed while the arguments are read. take_values then copies
// these values into the configuration, lets the chosen subcommand's row in METHODS add its own,
// and runs validate on the whole. The order is fixed: define, parse_arguments, take_values, on the
// same Command. The text parsers at the end report a refusal as a message and print nothing.
constexpr std::string_view DESCRIPTION =
    "Serve Quillon obfuscated WireGuard clients in front of a WireGuard server";

// These limits also keep the casts in take_values lossless: parse_count lets through at most 1024
// threads, which fits in an unsigned, and at most 16777216 sessions, which fits even in a 32-bit
// size_t.
constexpr unsigned MAX_THREADS = 1024;
// Seven days, 604800 seconds.
constexpr std::uint64_t MAX_IDLE_TIMEOUT = 7 * 24 * 3600;
constexpr std::uint64_t MAX_SESSIONS = 1 << 24;

// The values as the parser leaves them.
struct Parsed {
  // An empty optional means that the option was not given, so take_values can tell "left out" from
  // a value and keep or compute the default.
  std::vector<asio::ip::udp::endpoint> listen;
  std::optional<asio::ip::udp::endpoint> forward;
  std::optional<std::uint64_t> threads;
  std::optional<std::uint64_t> idle_timeout;
  std::optional<std::uint64_t> max_sessions;
  std::optional<WireGuardKey> server_public_key;
  std::optional<LwoVersion> lwo_version;
  std::optional<WireGuardKey> client_public_key;
  std::optional<std::string> wireguard_interface;
};

// The values sit in the same object as the parser that fills them, so the option targets live as
// long as the options that refer to them.
struct Command : CommandLine {
  Command() : CommandLine(PROGRAM_NAME, DESCRIPTION) {}
  Parsed parsed;
};

// A count parser for the range [min, max].
auto count_in(std::uint64_t min, std::uint64_t max) {
  // The bounds are captured by value, because the returned parser runs when the arguments are
  // read, long after count_in has returned.
  return [min, max](std::string_view text) { return parse_count(text, min, max); };
}

// ---------------------------------------------------------------------------------------------
// The methods: one row each, with the options of its subcommand and how its values go into the
// configuration.

void define_lwo(Command& command, CLI::App& lwo) {
  auto& parsed = command.parsed;
  add_value_option(command, lwo, "--server-public-key", "KEY",
                   "The WireGuard server's public key (base64)", quillon::cli::parse_key,
                   parsed.server_public_key)
      ->required();
  // When the option is absent its default is parsed as if it had been given.
  auto* version =
      add_value_option(command, lwo, "--lwo-version", "LWO_VERSION", "LWO protocol version",
                       quillon::cli::parse_lwo_version, parsed.lwo_version);
  version->default_str("v1")->force_callback();
  command.formatter->set_possible_values(version, {"v1", "v2"});
  auto* client_key = add_value_option(command, lwo, "--client-public-key", "KEY",
                                      "v1: the one client's WireGuard public key (base64)",
                                      quillon::cli::parse_key, parsed.client_public_key);
  auto* interface =
      add_value_option(command, lwo, "--wireguard-interface", "NAME",
                       "v1: the WireGuard interface to ask for each client's public key",
                       parse_interface_name, parsed.wireguard_interface);
  // Giving both options is a parse error. Giving neither passes here, and validate has the last
  // word on it.
  client_key->excludes(interface);
}

// Whether the values go together is the configuration's check (validate), not the parser's.
std::expected<void, std::string> take_lwo(const Parsed& parsed, ServerConfig& config) {
  // The option is required and this function runs only for its subcommand, so a successful parse
  // has set the key; the fallback only keeps the access defined.
  config.server_public_key = parsed.server_public_key.value_or(WireGuardKey{});
  config.lwo_version = parsed.lwo_version.value_or(LwoVersion::V1);
  config.client_public_key = parsed.client_public_key;
  config.wireguard_interface = parsed.wireguard_interface;
  // Nothing is refused here; the result type is the one that the table's function slot asks for.
  return {};
}

// A row holds the method, its help text, the function that defines its options and the one that
// takes their values. UdpOverTcp has no options of its own, so both its functions are null.
constexpr quillon::cli::MethodCommand<Command, Parsed, ServerConfig> METHODS[] = {
    {ObfuscationMethod::UdpOverTcp, "Clients carry WireGuard's datagrams in TCP streams", nullptr,
     nullptr},
    {ObfuscationMethod::Lwo, "Clients disguise WireGuard with Lightweight Obfuscation", define_lwo,
     take_lwo},
};

// ---------------------------------------------------------------------------------------------

void define(Command& command) {
  CLI::App& app = command.app;
  auto& parsed = command.parsed;
  quillon::cli::define_top_level(command, quillon::VERSION);

  // Port 0 is accepted here (the second argument of parse_socket_address is true), since the
  // system can choose a port for a socket that is being bound.
  add_values_option(
      command, app, "-l,--listen", "ADDR:PORT",
      "Address and port to serve clients on; [::]:PORT takes IPv4 and IPv6 "
      "clients. May be given more than once",
      [](std::string_view text) { return parse_socket_address(text, true); }, parsed.listen)
      ->required();
  // Port 0 is refused here: this is a destination, and there is no port for the system to choose.
  add_value_option(
      command, app, "-f,--forward", "ADDR:PORT",
      "Address and port of the WireGuard server, normally 127.0.0.1:51820",
      [](std::string_view text) { return parse_socket_address(text, false); }, parsed.forward)
      ->required();
  // The default depends on the machine and is computed in take_values by available_cpus, so the
  // help names it in words instead of through default_str.
  add_value_option(command, app, "--threads", "N", "Worker threads [default: the number of CPUs]",
                   count_in(1, MAX_THREADS), parsed.threads);
  // Unlike --lwo-version there is no force_callback: the default string only serves the help text,
  // parsed.idle_timeout stays empty, and the value already in ServerConfig stands. The same holds
  // for --max-sessions.
  add_value_option(command, app, "--idle-timeout", "SECONDS",
                   "Seconds without traffic after which a client's session ends",
                   count_in(1, MAX_IDLE_TIMEOUT), parsed.idle_timeout)
      ->default_str(std::to_string(DEFAULT_IDLE_TIMEOUT.count()));
  add_value_option(command, app, "--max-sessions", "N", "Sessions open at once, at most",
                   count_in(1, MAX_SESSIONS), parsed.max_sessions)
      ->default_str(std::to_string(DEFAULT_MAX_SESSIONS));

  quillon::cli::define_method_commands(command, METHODS);
}

// The values of a successful parse in a ServerConfig; the error goes with the usage of `app`.
std::expected<ServerConfig, std::pair<std::string, const CLI::App*>> take_values(
    const Command& command) {
  const Parsed& parsed = command.parsed;
  ServerConfig config;
  config.listen = parsed.listen;
  // --forward is required, so the fallback endpoint is not reached after a successful parse.
  config.forward = parsed.forward.value_or(asio::ip::udp::endpoint());
  config.threads = parsed.threads ? static_cast<unsigned>(*parsed.threads) : available_cpus();
  if (parsed.idle_timeout) config.idle_timeout = std::chrono::seconds(*parsed.idle_timeout);
  if (parsed.max_sessions) config.max_sessions = static_cast<std::size_t>(*parsed.max_sessions);

  // On a parsed app CLI11 returns the subcommands that were given, in order, and the first decides
  // the method. An empty list, or a name without a row in METHODS, leaves `method` null and leads
  // to the error at the end.
  const auto chosen = command.app.get_subcommands();
  const auto* method = chosen.empty()
                           ? nullptr
                           : quillon::cli::find_method_command(METHODS, chosen.front()->get_name());
  if (method != nullptr) {
    // The method's usage goes with what the configuration's check refuses: the values it
    // weighs against each other are the method's.
    auto taken = method->apply(parsed, config);
    // validate weighs the whole configuration, so it runs only after the method has added its
    // values. Its error replaces `taken` and leaves by the same path as one from the method.
    if (taken) taken = validate(config);
    // The returned pointer refers to an app inside `command`, so the caller must keep the Command
    // alive until it has printed the usage.
    if (!taken) return std::unexpected(std::pair{taken.error(), chosen.front()});
    return config;
  }
  return std::unexpected(
      std::pair{std::string("A subcommand is required but one was not provided."), &command.app});
}

}  // namespace

std::expected<ServerConfig, int> parse_command_line(int argc, const char* const* argv,
                                                    std::ostream& out, std::ostream& err) {
  // Exceptions thrown while the options are defined, read or taken end in the handlers below as
  // status 2, so main sees either a configuration or a status.
  try {
    Command command;
    define(command);
    // A status means that the program's work ends here, which includes a help or version request;
    // an empty result means that the values are ready for take_values.
    if (const auto status = quillon::cli::parse_arguments(command, argc, argv, out, err)) {
      return std::unexpected(*status);
    }
    auto config = take_values(command);
    if (!config) {
      // The second member chooses the usage to show: the subcommand's when its values were
      // refused, the top level's when no subcommand was found.
      quillon::cli::print_error(err, command, *config.error().second, config.error().first);
      return std::unexpected(2);
    }
    // `config` carries another error type than this function's result, so the value is moved out
    // by itself.
    return std::move(*config);
  } catch (const std::exception& failure) {
    // The Command is already destroyed at this point, so the line goes out without a usage text.
    err << "error: " << failure.what() << '\n' << std::flush;
    return std::unexpected(2);
  }
}

std::expected<asio::ip::udp::endpoint, std::string> parse_socket_address(std::string_view text,
                                                                         bool port_zero) {
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    // For "[::1]:51820" the bracket closes at index 4, the host is the 3 characters from index 1,
    // "::1", and the port starts at index 6.
    const auto close = text.find(']');
    if (close == std::string_view::npos) return std::unexpected(std::string("missing ']'"));
    host = text.substr(1, close - 1);
    // For "[::1]" the substring starts exactly at the end of the text and is empty, which substr
    // allows, so a missing port gives this message and no exception.
    if (text.substr(close + 1, 1) != ":") {
      return std::unexpected(std::string("expected ':' and a port after ']'"));
    }
    port = text.substr(close + 2);
    if (host.find(':') == std::string_view::npos) {
      return std::unexpected(std::string("only an IPv6 address goes in brackets"));
    }
  } else {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) {
      return std::unexpected(std::string("expected ADDR:PORT"));
    }
    // With a second colon, as in "::1:80", nobody could tell where the address ends and the port
    // begins.
    if (text.find(':', colon + 1) != std::string_view::npos) {
      return std::unexpected(std::string("an IPv6 address goes in brackets: [ADDR]:PORT"));
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  const auto address = net::parse_ip_literal(host);
  if (!address) return std::unexpected(std::string("invalid IP address syntax"));
  // The client's port parser, which refuses 0; here 0 may ask the system to choose.
  const bool zero = !port.empty() && port.find_first_not_of('0') == std::string_view::npos;
  if (zero && port_zero) return asio::ip::udp::endpoint(*address, 0);
  const auto number = quillon::cli::parse_port(port);
  if (!number) return std::unexpected(number.error());
  return asio::ip::udp::endpoint(*address, *number);
}

std::expected<std::uint64_t, std::string> parse_count(std::string_view text, std::uint64_t min,
                                                      std::uint64_t max) {
  // An empty text, a character that is not a digit (a sign or a blank too) and a value outside the
  // range share this message, which names both bounds.
  const auto out_of_range = [&] {
    return std::unexpected(fmt::format("expected a whole number from {} to {}", min, max));
  };
  if (text.empty()) return out_of_range();
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return out_of_range();
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so `value` is at most `max` before the next multiplication. With
    // the largest limit used here, 16777216, it cannot pass 167772169, far from wrapping. "1025"
    // against 1024 goes 1, 10, 102, 1025 and stops.
    if (value > max) return out_of_range();
  }
  // The lower bound can only be judged at the end, since the first digits of a good number may lie
  // below it. "0" with a minimum of 1 is refused here.
  if (value < min) return out_of_range();
  return value;
}

std::expected<std::string, std::string> parse_interface_name(std::string_view text) {
  constexpr std::size_t MAX_NAME = 15;  // IFNAMSIZ - 1
  // The kernel's 16-byte name buffer also holds the terminating NUL, which leaves 15 bytes.
  if (text.empty() || text.size() > MAX_NAME) {
    return std::unexpected(fmt::format("an interface name has 1 to {} bytes", MAX_NAME));
  }
  // Both pass the character test below but denote directories, and the name is used as a file name
  // too.
  if (text == "." || text == "..") return std::unexpected(std::string("not an interface name"));
  for (const char c : text) {
    // The range from '\t' to '\r' covers tab, line feed, vertical tab, form feed and carriage
    // return; together with the space this is the white space of the C locale.
    if (c == '/' || c == ':' || c == ' ' || (c >= '\t' && c <= '\r')) {
      return std::unexpected(std::string("an interface name has no '/', ':' or white space"));
    }
  }
  return std::string(text);
}

unsigned available_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask comes first because it respects a restriction of this process: bound to 2 of
  // 16 CPUs, it gets 2 workers. The call fails where the kernel's mask is larger than cpu_set_t,
  // and the count of online CPUs then takes its place.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf gives -1 when it has no answer; the result is at least 1, so the default thread count
  // is not 0.
  return online > 0 ? static_cast<unsigned>(online) : 1;
}

}  // namespace quillon::server::cli
