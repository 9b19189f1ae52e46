// SPDX-License-Identifier: MIT
// Request heads, written out by hand after RFC 9112, and the answer each one gets.
#include "server/http_request.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <initializer_list>
#include <string_view>

namespace quillon::server {
namespace {

// Failures name the answer, in the order of the enumeration.
const char* name_of(MetricsRoute route) {
  constexpr const char* NAMES[] = {"Metrics", "NotFound", "MethodNotAllowed", "BadRequest"};
  return NAMES[static_cast<std::size_t>(route)];
}

struct Case {
  const char* head;
  MetricsRoute route;
};

void expect_routes(std::initializer_list<Case> cases) {
  for (const auto& c : cases) {
    EXPECT_STREQ(name_of(route_metrics_request(c.head)), name_of(c.route)) << c.head;
  }
}

TEST(MetricsRequest, ServesGetOfMetricsWithOrWithoutAQuery) {
  expect_routes({
      // As Prometheus 2.42 asks.
      {"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1:9100\r\nUser-Agent: Prometheus/2.42.0\r\n"
       "Accept: application/openmetrics-text;version=1.0.0,text/plain;version=0.0.4;q=0.5\r\n"
       "Accept-Encoding: gzip\r\nX-Prometheus-Scrape-Timeout-Seconds: 10\r\n\r\n",
       MetricsRoute::Metrics},
      {"GET /metrics?name[]=x&debug HTTP/1.1\r\nHost: a\r\n\r\n", MetricsRoute::Metrics},
      {"GET /metrics? HTTP/1.1\r\nHost: a\r\n\r\n", MetricsRoute::Metrics},
      // Field names in any case, values with tabs, spaces and bytes beyond ASCII, empty values.
      {"GET /metrics HTTP/1.1\r\nhOsT:\ta\t\r\nX-Note: caf\xc3\xa9 \r\nX-Empty:\r\n\r\n",
       MetricsRoute::Metrics},
      // HTTP/1.0 needs no Host; a later HTTP/1 minor version is read as 1.1.
      {"GET /metrics HTTP/1.0\r\n\r\n", MetricsRoute::Metrics},
      {"GET /metrics HTTP/1.9\r\nHost: a\r\n\r\n", MetricsRoute::Metrics},
  });
}

TEST(MetricsRequest, AnswersOtherTargetsNotFoundAndOtherMethodsNotAllowed) {
  expect_routes({
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", MetricsRoute::NotFound},
      {"GET /metrics/ HTTP/1.1\r\nHost: a\r\n\r\n", MetricsRoute::NotFound},
      {"GET /metricsx HTTP/1.1\r\nHost: a\r\n\r\n", MetricsRoute::NotFound},
      {"GET /Metrics HTTP/1.1\r\nHost: a\r\n\r\n", MetricsRoute::NotFound},
      {"GET /%6detrics HTTP/1.1\r\nHost: a\r\n\r\n", MetricsRoute::NotFound},
      {"GET http://a/metrics HTTP/1.1\r\nHost: a\r\n\r\n", MetricsRoute::NotFound},
      {"OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n", MetricsRoute::NotFound},
      {"POST / HTTP/1.1\r\nHost: a\r\n\r\n", MetricsRoute::NotFound},
      {"HEAD /metrics HTTP/1.1\r\nHost: a\r\n\r\n", MetricsRoute::MethodNotAllowed},
      {"POST /metrics HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n",
       MetricsRoute::MethodNotAllowed},
      {"get /metrics HTTP/1.1\r\nHost: a\r\n\r\n", MetricsRoute::MethodNotAllowed},
  });
}

TEST(MetricsRequest, RefusesWhatIsNotAnHttp1RequestHead) {
  expect_routes({
      {"\r\n\r\n", MetricsRoute::BadRequest},
      {"GET /metrics HTTP/1.1\r\nHost: a\r\n", MetricsRoute::BadRequest},  // no empty line
      {"GET /metrics HTTP/1.1\n\n", MetricsRoute::BadRequest},
      {"GET /metrics\r\nHost: a\r\n\r\n", MetricsRoute::BadRequest},  // HTTP/0.9
      {"GET  /metrics HTTP/1.1\r\nHost: a\r\n\r\n", MetricsRoute::BadRequest},
      {"GET /metrics  HTTP/1.1\r\nHost: a\r\n\r\n", MetricsRoute::BadRequest},
      {"GET /metrics HTTP/1.1 \r\nHost: a\r\n\r\n", MetricsRoute::BadRequest},
      {"GET /met\x7fics HTTP/1.1\r\nHost: a\r\n\r\n", MetricsRoute::BadRequest},
      {"GE(T /metrics HTTP/1.1\r\nHost: a\r\n\r\n", MetricsRoute::BadRequest},
      {"GET /metrics HTTP/2.0\r\nHost: a\r\n\r\n", MetricsRoute::BadRequest},
      {"GET /metrics http/1.1\r\nHost: a\r\n\r\n", MetricsRoute::BadRequest},
      {"GET /metrics HTTP/1.x\r\nHost: a\r\n\r\n", MetricsRoute::BadRequest},
      {"GET /metrics HTTP/1.10\r\nHost: a\r\n\r\n", MetricsRoute::BadRequest},
      // Host missing from HTTP/1.1, or given twice.
      {"GET /metrics HTTP/1.1\r\n\r\n", MetricsRoute::BadRequest},
      {"GET /metrics HTTP/1.1\r\nHost: a\r\nhost: b\r\n\r\n", MetricsRoute::BadRequest},
      {"GET /metrics HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", MetricsRoute::BadRequest},
      // Header lines: no colon, white space before it, an empty name, an obsolete
      // continuation, a bare CR, LF or NUL in a value.
      {"GET /metrics HTTP/1.1\r\nHost: a\r\nNoColon\r\n\r\n", MetricsRoute::BadRequest},
      {"GET /metrics HTTP/1.1\r\nHost : a\r\n\r\n", MetricsRoute::BadRequest},
      {"GET /metrics HTTP/1.1\r\nHost: a\r\n: b\r\n\r\n", MetricsRoute::BadRequest},
      {"GET /metrics HTTP/1.1\r\nHost: a\r\nX-A: b\r\n c\r\n\r\n", MetricsRoute::BadRequest},
      {"GET /metrics HTTP/1.1\r\nHost: a\rb\r\n\r\n", MetricsRoute::BadRequest},
      {"GET /metrics HTTP/1.1\r\nHost: a\nX-B: b\r\n\r\n", MetricsRoute::BadRequest},
  });
  constexpr char WITH_NUL[] = "GET /metrics HTTP/1.1\r\nHost: a\0b\r\n\r\n";
  EXPECT_EQ(route_metrics_request(std::string_view(WITH_NUL, sizeof WITH_NUL - 1)),
            MetricsRoute::BadRequest);
}

}  // namespace
}  // namespace quillon::server
