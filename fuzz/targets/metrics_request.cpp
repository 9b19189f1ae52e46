// SPDX-License-Identifier: MIT
// The metrics endpoint's request routing against heads built from known parts. The input picks
// a method, a target, a version and header lines from tables of valid and invalid forms, with
// bytes of its own in the query and the field values; the answer expected follows from the
// parts: any invalid part, or Host missing from HTTP/1.1 or given twice, is a bad request; then a
// path other than /metrics is not found; then a method other than GET is not allowed. Every
// proper prefix of a head is a bad request (it lacks the empty line), and raw input never routes
// to the exposition unless it is a GET of /metrics.
#include <algorithm>
#include <string>
#include <string_view>

#include "fuzz_target.hpp"
#include "server/http_request.hpp"

namespace {

using quillon::server::MetricsRoute;

struct Part {
  std::string_view text;
  bool valid;
};

constexpr Part METHODS[] = {{"GET", true},  {"HEAD", true}, {"POST", true}, {"get", true},
                            {"G(T", false}, {"", false},    {"GET ", false}};
struct Target {
  std::string_view path;
  bool valid;
  bool metrics;  // its path is /metrics
};
constexpr Target TARGETS[] = {{"/metrics", true, true},   {"/", true, false},
                              {"/metricsx", true, false}, {"*", true, false},
                              {"/metrics/", true, false}, {"/met rics", false, false},
                              {"", false, false}};
constexpr Part VERSIONS[] = {{"HTTP/1.1", true},  {"HTTP/1.0", true},   {"HTTP/1.9", true},
                             {"HTTP/2.0", false}, {"HTTP/1.1 ", false}, {"http/1.1", false},
                             {"HTTP/1.", false}};
enum class Field { Host, Other, NoColon, Folded, SpaceBeforeColon, ControlInValue };

// Query bytes: visible ASCII (0x21 to 0x7E).
char visible(std::uint8_t byte) {
  return static_cast<char>(0x21 + byte % 0x5E);
}
// Field value bytes: tab, space to 0x7E, and 0x80 to 0xFF.
char field_byte(std::uint8_t byte) {
  if (byte == 0) return '\t';
  if (byte == 0x7F) return '~';
  if (byte < 0x20) return static_cast<char>(byte | 0x40);
  return static_cast<char>(byte);
}

}  // namespace

QUILLON_FUZZ_TARGET(metrics_request) {
  quillon::fuzz::Input in(input);
  if (in.byte() & 1) {
    const std::string head(input.begin() + 1, input.end());
    const auto route = quillon::server::route_metrics_request(head);
    FUZZ_CHECK(route == MetricsRoute::BadRequest || head.ends_with("\r\n\r\n"));
    FUZZ_CHECK(route != MetricsRoute::Metrics || head.starts_with("GET /metrics ") ||
               head.starts_with("GET /metrics?"));
    return;
  }

  const auto& method = METHODS[in.byte() % std::size(METHODS)];
  const auto& target = TARGETS[in.byte() % std::size(TARGETS)];
  const auto& version = VERSIONS[in.byte() % std::size(VERSIONS)];
  std::string head(method.text);
  head += ' ';
  head += target.path;
  if (target.valid && target.path != "*" && (in.byte() & 1)) {
    head += '?';
    for (const auto byte : in.bytes(in.byte() % 16)) head += visible(byte);
  }
  head += ' ';
  head += version.text;
  head += "\r\n";

  bool valid = method.valid && target.valid && version.valid;
  std::size_t hosts = 0;
  for (std::size_t fields = in.byte() % 6; fields > 0; --fields) {
    std::string value;
    for (const auto byte : in.bytes(in.byte() % 8)) value += field_byte(byte);
    switch (static_cast<Field>(in.byte() % 6)) {
      case Field::Host:
        head += (in.byte() & 1) ? "Host:" : "hOST:";
        ++hosts;
        break;
      case Field::Other:
        head += "X-Field:";
        break;
      case Field::NoColon:
        head += "X-Field";
        std::ranges::replace(value, ':', '-');  // or the value would bring one
        valid = false;
        break;
      case Field::Folded:
        head += " X-Field:";
        valid = false;
        break;
      case Field::SpaceBeforeColon:
        head += "X-Field :";
        valid = false;
        break;
      case Field::ControlInValue:
        head += "X-Field:";
        value += static_cast<char>("\r\n\0\x01\x7f"[in.byte() % 5]);
        valid = false;
        break;
    }
    head += value;
    head += "\r\n";
  }
  head += "\r\n";
  if (hosts > 1 || (hosts == 0 && version.text != "HTTP/1.0")) valid = false;

  const auto expected = !valid                 ? MetricsRoute::BadRequest
                        : !target.metrics      ? MetricsRoute::NotFound
                        : method.text != "GET" ? MetricsRoute::MethodNotAllowed
                                               : MetricsRoute::Metrics;
  FUZZ_CHECK(quillon::server::route_metrics_request(head) == expected);
  const std::size_t cut = in.u16() % head.size();
  FUZZ_CHECK(quillon::server::route_metrics_request(std::string_view(head).substr(0, cut)) ==
             MetricsRoute::BadRequest);
}
