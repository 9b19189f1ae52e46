// SPDX-License-Identifier: MIT
// The request side of the metrics endpoint's HTTP/1.1 (RFC 9112): which answer a request head
// gets. Only what the endpoint needs is read: the request line, the shape of each header line,
// and Host, which an HTTP/1.1 request must carry once.
#pragma once

#include <cstdint>
#include <string_view>

namespace quillon::server {

enum class MetricsRoute : std::uint8_t {
  Metrics,           // GET /metrics, with or without a query: the exposition
  NotFound,          // any other target
  MethodNotAllowed,  // /metrics asked with a method other than GET
  BadRequest,        // not an HTTP/1.x request head
};

// `head` holds the request line and the header lines, each ended by CRLF, and the empty line
// that ends them. A target is matched by its path alone: the query is ignored.
MetricsRoute route_metrics_request(std::string_view head);

}  // namespace quillon::server
