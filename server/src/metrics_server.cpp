// SPDX-License-Identifier: MIT
// One coroutine accepts; one per connection reads the request head, answers and closes. Every
// wait of a connection races its one timer, set to the deadline of the step in progress; stop()
// closes every socket and cancels every timer on the endpoint's thread, so that each coroutine
// ends at its next resumption and the runtime runs out of work.
#include "server/metrics_server.hpp"

#include <fmt/format.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <variant>

#include "platform/address.hpp"
#include "platform/asio_compat.hpp"
#include "platform/log.hpp"
#include "platform/os_error.hpp"
#include "server/http_request.hpp"

namespace quillon::server {
namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::string_view LOG_TARGET = "server::metrics";

// After the response the connection reads what the client may still send, until the client
// closes or this long has passed: closing a socket with unread bytes resets the connection,
// and a reset can destroy the response before the client has read it.
constexpr std::chrono::milliseconds LINGER{1000};
// A failed accept (descriptors exhausted, say) leaves the connection queued and the listener
// readable: the loop pauses instead of spinning on it.
constexpr std::chrono::milliseconds ACCEPT_PAUSE{100};

std::string response(std::string_view status, std::string_view content_type, std::string_view body,
                     std::string_view extra_fields = {}) {
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n{}Connection: close\r\n\r\n{}",
      status, content_type, body.size(), extra_fields, body);
}

std::string error_response(std::string_view status, std::string_view extra_fields = {}) {
  return response(status, "text/plain; charset=utf-8", fmt::format("{}\n", status.substr(4)),
                  extra_fields);
}

struct Connection {
  explicit Connection(tcp::socket socket_in)
      : socket(std::move(socket_in)), timer(socket.get_executor()) {}
  tcp::socket socket;
  asio::steady_timer timer;
};

// `operation` raced against `timer` set to `deadline`: the operation's result, or nothing when
// the deadline came first or the timer was cancelled.
template <typename T>
asio::awaitable<std::optional<T>> before(asio::steady_timer& timer, Clock::time_point deadline,
                                         asio::awaitable<T> operation) {
  using namespace net::awaitable_operators;
  timer.expires_at(deadline);
  auto outcome = co_await (std::move(operation) || timer.async_wait(net::use_nothrow));
  if (outcome.index() == 1) co_return std::nullopt;
  co_return std::get<0>(std::move(outcome));
}

// Reads and drops whatever comes until the stream ends or fails: the total read.
asio::awaitable<std::size_t> read_to_end(tcp::socket& socket) {
  std::array<char, 4096> sink;
  std::size_t total = 0;
  for (;;) {
    const auto [error, count] =
        co_await socket.async_read_some(asio::buffer(sink), net::use_nothrow);
    total += count;
    if (error) co_return total;
  }
}

}  // namespace

struct MetricsServer::Impl {
  Impl(Body body_in, MetricsServerLimits limits_in) : body(std::move(body_in)), limits(limits_in) {}

  asio::awaitable<void> accept_connections();
  asio::awaitable<void> serve(Connection& c);
  std::string answer(std::string_view head);
  void shut_down();

  // Declared first: the runtime outlives every socket and timer.
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  asio::steady_timer pause{io};
  const Body body;
  const MetricsServerLimits limits;
  tcp::endpoint bound;

  // The endpoint's thread only.
  std::set<std::shared_ptr<Connection>> connections;
  bool stopping = false;

  // start() and stop().
  std::mutex control;
  std::thread thread;
  bool started = false;
  bool stopped = false;
};

asio::awaitable<void> MetricsServer::Impl::accept_connections() {
  while (!stopping) {
    auto [error, socket] = co_await acceptor.async_accept(net::use_nothrow);
    if (stopping) break;
    if (error) {
      // A connection that was reset while it waited concerns that connection only.
      if (error != asio::error::connection_aborted && error != asio::error::connection_reset) {
        pause.expires_after(ACCEPT_PAUSE);
        co_await pause.async_wait(net::use_nothrow);
      }
      continue;
    }
    if (connections.size() >= limits.max_connections) {
      std::error_code ignored;
      socket.close(ignored);
      continue;
    }
    auto connection = std::make_shared<Connection>(std::move(socket));
    connections.insert(connection);
    asio::co_spawn(io, serve(*connection), [this, connection](std::exception_ptr failure) {
      if (failure) {
        LOG_WARN(LOG_TARGET, "a metrics connection failed: {}", os::exception_text(failure));
      }
      std::error_code ignored;
      connection->socket.close(ignored);
      connections.erase(connection);
    });
  }
}

asio::awaitable<void> MetricsServer::Impl::serve(Connection& c) {
  std::string head;
  const auto read = co_await before(
      c.timer, Clock::now() + limits.read_timeout,
      asio::async_read_until(c.socket, asio::dynamic_buffer(head, limits.max_request_head),
                             "\r\n\r\n", net::use_nothrow));
  if (!read || stopping) co_return;  // the deadline, or the end
  const auto [read_error, head_size] = *read;
  std::string reply;
  if (!read_error) {
    reply = answer(std::string_view(head).substr(0, head_size));
  } else if (read_error == asio::error::not_found) {
    reply = error_response("400 Bad Request");  // a head beyond the limit
  } else {
    co_return;  // the client went away
  }

  const auto written =
      co_await before(c.timer, Clock::now() + limits.write_timeout,
                      asio::async_write(c.socket, asio::buffer(reply), net::use_nothrow));
  if (!written || stopping || std::get<0>(*written)) co_return;
  std::error_code ignored;
  c.socket.shutdown(tcp::socket::shutdown_send, ignored);
  co_await before(c.timer, Clock::now() + std::min(LINGER, limits.read_timeout),
                  read_to_end(c.socket));
}

std::string MetricsServer::Impl::answer(std::string_view head) {
  switch (route_metrics_request(head)) {
    case MetricsRoute::Metrics:
      break;
    case MetricsRoute::NotFound:
      return error_response("404 Not Found");
    case MetricsRoute::MethodNotAllowed:
      return error_response("405 Method Not Allowed", "Allow: GET\r\n");
    case MetricsRoute::BadRequest:
      return error_response("400 Bad Request");
  }
  try {
    return response("200 OK", METRICS_CONTENT_TYPE, body());
  } catch (...) {
    LOG_WARN(LOG_TARGET, "the metrics could not be gathered: {}",
             os::exception_text(std::current_exception()));
    return error_response("500 Internal Server Error");
  }
}

void MetricsServer::Impl::shut_down() {
  stopping = true;
  std::error_code ignored;
  acceptor.close(ignored);
  pause.cancel();
  for (const auto& connection : connections) {
    connection->socket.close(ignored);
    connection->timer.cancel();
  }
}

std::expected<std::unique_ptr<MetricsServer>, std::string> MetricsServer::create(
    const tcp::endpoint& address, Body body, MetricsServerLimits limits) {
  auto impl = std::make_unique<Impl>(std::move(body), limits);
  auto& acceptor = impl->acceptor;
  std::error_code error;
  acceptor.open(address.protocol(), error);
  if (!error && address.address().is_v6()) acceptor.set_option(asio::ip::v6_only(false), error);
  if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) acceptor.bind(address, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (!error) impl->bound = acceptor.local_endpoint(error);
  if (error) {
    return std::unexpected(fmt::format("cannot serve metrics on {}: {}",
                                       net::format_endpoint(address), os::error_text(error)));
  }
  return std::unique_ptr<MetricsServer>(new MetricsServer(std::move(impl)));
}

MetricsServer::MetricsServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

MetricsServer::~MetricsServer() {
  stop();
}

tcp::endpoint MetricsServer::local_endpoint() const {
  return impl_->bound;
}

void MetricsServer::start() {
  std::lock_guard lock(impl_->control);
  if (impl_->started || impl_->stopped) return;
  impl_->started = true;
  Impl& impl = *impl_;
  asio::co_spawn(impl.io, impl.accept_connections(), [](std::exception_ptr failure) {
    if (failure) {
      LOG_ERROR(LOG_TARGET, "the metrics endpoint stopped: {}", os::exception_text(failure));
    }
  });
  impl.thread = std::thread([&impl] { impl.io.run(); });
}

void MetricsServer::stop() {
  std::lock_guard lock(impl_->control);
  Impl& impl = *impl_;
  if (!impl.stopped) {
    impl.stopped = true;
    if (impl.started) {
      asio::post(impl.io, [&impl] { impl.shut_down(); });
    } else {
      impl.shut_down();  // no thread runs the runtime
    }
  }
  if (impl.thread.joinable()) impl.thread.join();
}

}  // namespace quillon::server
