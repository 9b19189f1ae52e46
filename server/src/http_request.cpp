// SPDX-License-Identifier: MIT
#include "server/http_request.hpp"

#include <algorithm>

namespace quillon::server {
namespace {

constexpr std::string_view CRLF = "\r\n";

// ASCII only, whatever the locale.
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
char to_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// RFC 9110 section 5.6.2: the characters of a method or a field name.
bool is_token(std::string_view text) {
  constexpr std::string_view SYMBOLS = "!#$%&'*+-.^_`|~";
  return !text.empty() && std::ranges::all_of(text, [&](char c) {
    return is_digit(c) || (to_lower(c) >= 'a' && to_lower(c) <= 'z') ||
           SYMBOLS.find(c) != SYMBOLS.npos;
  });
}

// A request target is visible ASCII, without spaces.
bool is_target(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c > ' ' && c < 0x7F; });
}

// A field value: visible characters, spaces, tabs and bytes from 0x80 up; no other control
// character (CR, LF and NUL among them).
bool is_field_value(std::string_view text) {
  return std::ranges::all_of(text, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= ' ' && byte != 0x7F);
  });
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return to_lower(x) == to_lower(y); });
}

// Takes the next line, without its CRLF, off the front of `text`, which ends in CRLF.
std::string_view next_line(std::string_view& text) {
  const auto end = text.find(CRLF);
  const auto line = text.substr(0, end);
  text.remove_prefix(end + CRLF.size());
  return line;
}

}  // namespace

MetricsRoute route_metrics_request(std::string_view head) {
  if (!head.ends_with("\r\n\r\n")) return MetricsRoute::BadRequest;
  head.remove_suffix(CRLF.size());  // the empty line: every line left ends in CRLF

  // method SP request-target SP HTTP-version
  const auto request_line = next_line(head);
  const auto first_space = request_line.find(' ');
  const auto second_space = request_line.find(' ', first_space + 1);
  if (first_space == request_line.npos || second_space == request_line.npos) {
    return MetricsRoute::BadRequest;
  }
  const auto method = request_line.substr(0, first_space);
  const auto target = request_line.substr(first_space + 1, second_space - first_space - 1);
  const auto version = request_line.substr(second_space + 1);
  if (!is_token(method) || !is_target(target) || version.size() != 8 ||
      !version.starts_with("HTTP/1.") || !is_digit(version[7])) {
    return MetricsRoute::BadRequest;
  }

  // field-name ":" OWS field-value OWS. A line that starts with white space (an obsolete
  // continuation) or has white space before its colon is refused, as RFC 9112 allows.
  std::size_t hosts = 0;
  while (!head.empty()) {
    const auto field = next_line(head);
    const auto colon = field.find(':');
    if (colon == field.npos || !is_token(field.substr(0, colon)) ||
        !is_field_value(field.substr(colon + 1))) {
      return MetricsRoute::BadRequest;
    }
    if (equals_ignoring_case(field.substr(0, colon), "host")) ++hosts;
  }
  if (hosts > 1 || (hosts == 0 && version != "HTTP/1.0")) return MetricsRoute::BadRequest;

  if (target.substr(0, target.find('?')) != "/metrics") return MetricsRoute::NotFound;
  if (method != "GET") return MetricsRoute::MethodNotAllowed;
  return MetricsRoute::Metrics;
}

}  // namespace quillon::server
