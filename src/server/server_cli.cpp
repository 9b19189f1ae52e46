// SPDX-License-Identifier: MIT
#include "server_cli.hpp"

#include <fmt/format.h>
#include <sched.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <iostream>
#include <optional>
#include <vector>

#include "command_line/values.hpp"
#include "platform/address.hpp"
#include "platform/utf8.hpp"
#include "platform/version.hpp"

namespace quillon::server::cli {
namespace {

constexpr std::string_view DESCRIPTION =
    "Serve Quillon obfuscated WireGuard clients in front of a WireGuard server";
constexpr std::string_view UDP_OVER_TCP = "udp-over-tcp";
constexpr std::string_view LWO = "lwo";

constexpr unsigned MAX_THREADS = 1024;
constexpr std::uint64_t MAX_IDLE_TIMEOUT = 7 * 24 * 3600;
constexpr std::uint64_t MAX_SESSIONS = 1 << 24;

// The texts as given; checked and converted once the parse has succeeded.
struct Texts {
  std::vector<std::string> listen;
  std::string forward;
  std::optional<std::string> threads;
  std::optional<std::string> idle_timeout;
  std::optional<std::string> max_sessions;
  std::optional<std::string> server_public_key;
  std::optional<std::string> lwo_version;
  std::optional<std::string> client_public_key;
  std::optional<std::string> wireguard_interface;
};

struct Command {
  CLI::App app{std::string(DESCRIPTION), std::string(PROGRAM_NAME)};
  CLI::App* udp_over_tcp = nullptr;
  CLI::App* lwo = nullptr;
  Texts texts;
};

void define(Command& command) {
  CLI::App& app = command.app;
  Texts& texts = command.texts;
  app.get_formatter()->column_width(40);
  app.set_help_flag("-h,--help", "Print this help and exit");
  app.set_version_flag("-V,--version", fmt::format("{} {}", PROGRAM_NAME, quillon::VERSION),
                       "Print version and exit");
  app.add_option("-l,--listen", texts.listen,
                 "Address and port to serve clients on; [::]:PORT takes IPv4 and IPv6 clients. "
                 "May be given more than once")
      ->type_name("ADDR:PORT")
      ->required()
      ->allow_extra_args(false);
  app.add_option("-f,--forward", texts.forward,
                 "Address and port of the WireGuard server, normally 127.0.0.1:51820")
      ->type_name("ADDR:PORT")
      ->required();
  app.add_option("--threads", texts.threads, "Worker threads [default: the number of CPUs]")
      ->type_name("N");
  app.add_option("--idle-timeout", texts.idle_timeout,
                 fmt::format("Seconds without traffic after which a client's session ends "
                             "[default: {}]",
                             DEFAULT_IDLE_TIMEOUT.count()))
      ->type_name("SECONDS");
  app.add_option("--max-sessions", texts.max_sessions,
                 fmt::format("Sessions open at once, at most [default: {}]", DEFAULT_MAX_SESSIONS))
      ->type_name("N");

  app.require_subcommand(1);
  command.udp_over_tcp = app.add_subcommand(std::string(UDP_OVER_TCP),
                                            "Clients carry WireGuard's datagrams in TCP streams");
  command.udp_over_tcp->set_help_flag("-h,--help", "Print this help and exit");

  CLI::App& lwo = *app.add_subcommand(std::string(LWO),
                                      "Clients disguise WireGuard with Lightweight Obfuscation");
  command.lwo = &lwo;
  lwo.set_help_flag("-h,--help", "Print this help and exit");
  lwo.add_option("--server-public-key", texts.server_public_key,
                 "The WireGuard server's public key (base64)")
      ->type_name("KEY")
      ->required();
  lwo.add_option("--lwo-version", texts.lwo_version, "LWO protocol version [default: v1]")
      ->type_name("v1|v2");
  auto* client_key = lwo.add_option("--client-public-key", texts.client_public_key,
                                    "v1: the one client's WireGuard public key (base64)")
                         ->type_name("KEY");
  auto* interface = lwo.add_option("--wireguard-interface", texts.wireguard_interface,
                                   "v1: the WireGuard interface to ask for each client's "
                                   "public key")
                        ->type_name("NAME");
  client_key->excludes(interface);
}

void print_error(std::ostream& err, const Command& command, const CLI::App& app,
                 std::string_view message) {
  const std::string name = &app == &command.app
                               ? std::string(PROGRAM_NAME)
                               : fmt::format("{} {}", PROGRAM_NAME, app.get_name());
  err << "error: " << utf8::replace_invalid(message) << "\n\n"
      << CLI::Formatter().make_usage(&app, name) << "\nFor more information, run '" << name
      << " --help'.\n"
      << std::flush;
}

// "invalid value 'X' for '--listen <ADDR:PORT>': reason"
template <typename T>
std::expected<T, std::string> value_of(std::string_view option, std::string_view value_name,
                                       std::string_view text,
                                       std::expected<T, std::string> parsed) {
  if (!utf8::is_valid(text)) {
    return std::unexpected(
        fmt::format("invalid UTF-8 in the value of '{} <{}>'", option, value_name));
  }
  if (!parsed) {
    return std::unexpected(fmt::format("invalid value '{}' for '{} <{}>': {}", text, option,
                                       value_name, parsed.error()));
  }
  return parsed;
}

std::expected<ServerConfig, std::string> take_values(const Command& command) {
  const Texts& texts = command.texts;
  ServerConfig config;
  for (const auto& text : texts.listen) {
    auto address = value_of("--listen", "ADDR:PORT", text, parse_socket_address(text, true));
    if (!address) return std::unexpected(address.error());
    config.listen.push_back(*address);
  }
  auto forward =
      value_of("--forward", "ADDR:PORT", texts.forward, parse_socket_address(texts.forward, false));
  if (!forward) return std::unexpected(forward.error());
  config.forward = *forward;

  config.threads = available_cpus();
  if (texts.threads) {
    auto threads =
        value_of("--threads", "N", *texts.threads, parse_count(*texts.threads, 1, MAX_THREADS));
    if (!threads) return std::unexpected(threads.error());
    config.threads = static_cast<unsigned>(*threads);
  }
  if (texts.idle_timeout) {
    auto seconds = value_of("--idle-timeout", "SECONDS", *texts.idle_timeout,
                            parse_count(*texts.idle_timeout, 1, MAX_IDLE_TIMEOUT));
    if (!seconds) return std::unexpected(seconds.error());
    config.idle_timeout = std::chrono::seconds(*seconds);
  }
  if (texts.max_sessions) {
    auto sessions = value_of("--max-sessions", "N", *texts.max_sessions,
                             parse_count(*texts.max_sessions, 1, MAX_SESSIONS));
    if (!sessions) return std::unexpected(sessions.error());
    config.max_sessions = static_cast<std::size_t>(*sessions);
  }

  if (command.udp_over_tcp->parsed()) {
    config.method = Method::UdpOverTcp;
    return config;
  }
  config.method = Method::Lwo;
  auto server_key = value_of("--server-public-key", "KEY", *texts.server_public_key,
                             quillon::cli::parse_key(*texts.server_public_key));
  if (!server_key) return std::unexpected(server_key.error());
  config.server_public_key = *server_key;
  if (texts.lwo_version) {
    auto version = value_of("--lwo-version", "v1|v2", *texts.lwo_version,
                            quillon::cli::parse_lwo_version(*texts.lwo_version));
    if (!version) return std::unexpected(version.error());
    config.lwo_version = *version;
  }
  if (texts.client_public_key) {
    auto key = value_of("--client-public-key", "KEY", *texts.client_public_key,
                        quillon::cli::parse_key(*texts.client_public_key));
    if (!key) return std::unexpected(key.error());
    config.client_public_key = *key;
  }
  if (texts.wireguard_interface) {
    auto name = value_of("--wireguard-interface", "NAME", *texts.wireguard_interface,
                         parse_interface_name(*texts.wireguard_interface));
    if (!name) return std::unexpected(name.error());
    config.wireguard_interface = *name;
  }
  const bool key_source = config.client_public_key || config.wireguard_interface;
  if (config.lwo_version == LwoVersion::V1 && !key_source) {
    return std::unexpected(
        std::string("lwo v1 disguises each answer with its client's public key: give "
                    "'--client-public-key <KEY>' or '--wireguard-interface <NAME>'"));
  }
  if (config.lwo_version == LwoVersion::V2 && key_source) {
    return std::unexpected(std::string(
        "'--client-public-key' and '--wireguard-interface' are for lwo v1 only: v2 uses the "
        "server's key both ways"));
  }
  return config;
}

}  // namespace

std::expected<ServerConfig, int> parse_command_line(int argc, const char* const* argv,
                                                    std::ostream& out, std::ostream& err) {
  Command command;
  try {
    define(command);
    if (argc <= 1) {
      err << command.app.help() << std::flush;
      return std::unexpected(2);
    }
    try {
      command.app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
      const CLI::App* sub = command.lwo->parsed()            ? command.lwo
                            : command.udp_over_tcp->parsed() ? command.udp_over_tcp
                                                             : &command.app;
      out << (sub == &command.app ? sub->help() : sub->help(std::string(PROGRAM_NAME)))
          << std::flush;
      return std::unexpected(0);
    } catch (const CLI::CallForVersion& version) {
      out << version.what() << '\n' << std::flush;
      return std::unexpected(0);
    } catch (const CLI::ParseError& error) {
      const CLI::App* sub = command.lwo->parsed()            ? command.lwo
                            : command.udp_over_tcp->parsed() ? command.udp_over_tcp
                                                             : &command.app;
      print_error(err, command, *sub, error.what());
      return std::unexpected(2);
    }
    auto config = take_values(command);
    if (!config) {
      const CLI::App* sub = command.lwo->parsed() ? command.lwo : &command.app;
      print_error(err, command, *sub, config.error());
      return std::unexpected(2);
    }
    return std::move(*config);
  } catch (const std::exception& failure) {
    err << "error: " << failure.what() << '\n' << std::flush;
    return std::unexpected(2);
  }
}

std::expected<asio::ip::udp::endpoint, std::string> parse_socket_address(std::string_view text,
                                                                         bool port_zero) {
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return std::unexpected(std::string("missing ']'"));
    host = text.substr(1, close - 1);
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
  const auto out_of_range = [&] {
    return std::unexpected(fmt::format("expected a whole number from {} to {}", min, max));
  };
  if (text.empty()) return out_of_range();
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return out_of_range();
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > max) return out_of_range();
  }
  if (value < min) return out_of_range();
  return value;
}

std::expected<std::string, std::string> parse_interface_name(std::string_view text) {
  constexpr std::size_t MAX_NAME = 15;  // IFNAMSIZ - 1
  if (text.empty() || text.size() > MAX_NAME) {
    return std::unexpected(fmt::format("an interface name has 1 to {} bytes", MAX_NAME));
  }
  if (text == "." || text == "..") return std::unexpected(std::string("not an interface name"));
  for (const char c : text) {
    if (c == '/' || c == ':' || c == ' ' || (c >= '\t' && c <= '\r')) {
      return std::unexpected(std::string("an interface name has no '/', ':' or white space"));
    }
  }
  return std::string(text);
}

unsigned available_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 1;
}

}  // namespace quillon::server::cli
