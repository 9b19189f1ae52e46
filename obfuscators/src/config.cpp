// SPDX-License-Identifier: MIT
#include "obfuscators/config.hpp"

#include <fmt/format.h>

#include <iterator>

#include "platform/address.hpp"

namespace quillon {

namespace {

// Both views point at string literals, so they stay valid after the struct is gone; to_string and
// method_name return them out of a local optional.
struct MethodNames {
  std::string_view member;  // as the debug form writes it
  std::string_view user;    // as users write it
};

// Every member's names; a member that is not here is no method.
std::optional<MethodNames> names_of(ObfuscationMethod method) {
  switch (method) {
    case ObfuscationMethod::NoObfuscation:
      return MethodNames{"NoObfuscation", "none"};
    case ObfuscationMethod::Lwo:
      return MethodNames{"Lwo", "lwo"};
    case ObfuscationMethod::Masque:
      return MethodNames{"Masque", "masque"};
    case ObfuscationMethod::UdpOverTcp:
      return MethodNames{"UdpOverTcp", "udp-over-tcp"};
    case ObfuscationMethod::Shadowsocks:
      return MethodNames{"Shadowsocks", "shadowsocks"};
  }
  return std::nullopt;
}

}  // namespace

std::string_view to_string(ObfuscationMethod method) {
  const auto names = names_of(method);
  return names ? names->member : "Unknown";
}

std::string_view method_name(ObfuscationMethod method) {
  const auto names = names_of(method);
  return names ? names->user : "unknown";
}

// The cast comes first because names_of takes the enum; its lookup then decides whether the number
// stands for a method, so no separate range has to be kept in step with the enum.
std::optional<ObfuscationMethod> obfuscation_method(std::uint32_t number) {
  const auto method = static_cast<ObfuscationMethod>(number);
  if (!names_of(method)) return std::nullopt;
  return method;
}

std::string_view to_string(LwoVersion version) {
  switch (version) {
    case LwoVersion::V1:
      return "V1";
    case LwoVersion::V2:
      return "V2";
  }
  return "Unknown";
}

namespace {

// Value texts of the multi-line debug form. A value's text starts at column 0; its further lines
// are indented relative to the line on which the value starts.

std::string indent_following_lines(std::string_view text, std::string_view indent) {
  std::string out;
  // Counts the text without the added indents, so a text of several lines may still grow the
  // string.
  out.reserve(text.size());
  for (const char c : text) {
    out += c;
    // The indent goes in after each newline, so the first line stays as it is: the caller has
    // already written what precedes it.
    if (c == '\n') out += indent;
  }
  return out;
}

std::string key_text(const WireGuardKey& key) {
  std::string text = "[\n";
  for (const auto byte : key) {
    fmt::format_to(std::back_inserter(text), "    {},\n", byte);
  }
  text += "]";
  return text;
}

// `inner_text` is called only when a value is present. Its further lines move four columns to the
// right, to stay inside the "Some(" block.
template <typename T, typename Text>
std::string optional_text(const std::optional<T>& value, Text inner_text) {
  if (!value) return "None";
  return "Some(\n    " + indent_following_lines(inner_text(*value), "    ") + ",\n)";
}

// Indents nest: a key byte of 7 starts as "    7," in key_text, gets four more columns in
// optional_text and four more here, and so ends up at column 12.
void append_field(std::string& out, std::string_view name, std::string_view value) {
  out += "\n    ";
  out += name;
  out += ": ";
  out += indent_following_lines(value, "    ");
  out += ',';
}

}  // namespace

std::string debug_string(const Config& config) {
  std::string out = "Config {";
  append_field(out, "method", to_string(config.method));
  append_field(out, "public_key", optional_text(config.public_key, key_text));
  append_field(out, "server_ipv4", optional_text(config.server_ipv4, [](const auto& address) {
                 return net::format_ipv4(address);
               }));
  append_field(out, "server_ipv6", optional_text(config.server_ipv6, [](const auto& address) {
                 return net::format_ipv6(address);
               }));
  append_field(out, "server_port", fmt::to_string(config.server_port));
  append_field(out, "listen_port", fmt::to_string(config.listen_port));
  append_field(out, "server_public_key", optional_text(config.server_public_key, key_text));
  append_field(out, "lwo_version", to_string(config.lwo_version));
  append_field(out, "fwmark", optional_text(config.fwmark, [](std::uint32_t mark) {
                 return fmt::to_string(mark);
               }));
  // Each field ends with a comma and no newline, so the closing brace brings its own.
  out += "\n}";
  return out;
}

// IPv4 wins when both addresses are set. With neither, the result is the unspecified IPv6 address
// with the configured port, not an error.
asio::ip::udp::endpoint server_address(const Config& config) {
  if (config.server_ipv4) {
    return {*config.server_ipv4, config.server_port};
  }
  if (config.server_ipv6) {
    return {*config.server_ipv6, config.server_port};
  }
  return {asio::ip::address_v6(), config.server_port};
}

}  // namespace quillon
