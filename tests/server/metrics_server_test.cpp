// SPDX-License-Identifier: MIT
// The metrics endpoint on 127.0.0.1 with a body of its own: exact responses to real requests,
// and the limits that keep slow or hostile clients from holding it: the request head's size, the
// read and write deadlines, the connection slots, and a prompt stop.
#include "server/metrics_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "support/loopback.hpp"
#include "support/server.hpp"

namespace quillon::test::server_side {
namespace {

using asio::ip::tcp;
using server::MetricsServer;
using server::MetricsServerLimits;
using Clock = std::chrono::steady_clock;

constexpr std::string_view BODY = "# HELP up Up.\n# TYPE up gauge\nup 1\n";
constexpr std::string_view OK_RESPONSE =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
    "Content-Length: 35\r\n"
    "Connection: close\r\n"
    "\r\n"
    "# HELP up Up.\n# TYPE up gauge\nup 1\n";
// More than the sockets of a connection hold (4 MiB at most for a sender, by default).
constexpr std::size_t LARGE_BODY = 16 << 20;
constexpr std::string_view GET = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// Everything the peer sends until it closes the connection, or until `timeout` passes.
std::string read_to_end(int fd, std::chrono::milliseconds timeout = 5s) {
  const auto deadline = Clock::now() + timeout;
  std::string out;
  char buffer[65536];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms || !wait_readable(fd, left)) break;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

void send_text(int fd, std::string_view text) {
  write_bytes(fd, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// One request on a connection of its own: the whole answer, empty when the connection was
// closed without one.
std::string exchange(std::uint16_t port, std::string_view request) {
  Fd fd = connect_to(port);
  if (fd.get() < 0) return {};
  send_text(fd.get(), request);
  return read_to_end(fd.get());
}

class MetricsEndpoint : public ::testing::Test {
 protected:
  void start(MetricsServerLimits limits = {}) {
    auto created = MetricsServer::create(
        tcp::endpoint(asio::ip::address_v4::loopback(), 0), [this] { return body(); }, limits);
    ASSERT_TRUE(created) << created.error();
    server_ = std::move(*created);
    ASSERT_NE(server_->local_endpoint().port(), 0);
    server_->start();
  }
  std::uint16_t port() const { return server_->local_endpoint().port(); }

  std::string body() {
    ++scrapes_;
    if (std::this_thread::get_id() == test_thread_) on_test_thread_ = true;
    if (fail_.load()) throw std::runtime_error("no figures");
    if (large_.exchange(false)) return std::string(LARGE_BODY, '#');
    return std::string(BODY);
  }

  const std::thread::id test_thread_ = std::this_thread::get_id();
  std::atomic<int> scrapes_{0};
  std::atomic<bool> on_test_thread_{false};
  std::atomic<bool> fail_{false};
  std::atomic<bool> large_{false};  // the next body is LARGE_BODY bytes
  std::unique_ptr<MetricsServer> server_;
};

TEST_F(MetricsEndpoint, AnswersEachRequestWithTheExactResponseAndClosesTheConnection) {
  start();
  const std::string not_found =
      "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Content-Length: 10\r\nConnection: close\r\n\r\nNot Found\n";
  const std::string not_allowed =
      "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Content-Length: 19\r\nAllow: GET\r\nConnection: close\r\n\r\nMethod Not Allowed\n";
  const std::string bad_request =
      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Content-Length: 12\r\nConnection: close\r\n\r\nBad Request\n";
  struct Case {
    std::string_view request;
    std::string_view response;
  };
  const Case cases[] = {
      {GET, OK_RESPONSE},
      {"GET /metrics?collect[]=all HTTP/1.0\r\n\r\n", OK_RESPONSE},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", not_found},
      {"HEAD /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", not_allowed},
      // A body the endpoint never reads: the answer still arrives whole.
      {"POST /metrics HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello", not_allowed},
      {"hello\r\n\r\n", bad_request},
  };
  for (const auto& c : cases) EXPECT_EQ(exchange(port(), c.request), c.response) << c.request;
  EXPECT_EQ(scrapes_.load(), 2);
  EXPECT_FALSE(on_test_thread_.load());
}

TEST_F(MetricsEndpoint, ReadsARequestHeadThatArrivesInPieces) {
  start();
  Fd fd = connect_to(port());
  for (const char c : GET) {
    send_text(fd.get(), std::string_view(&c, 1));
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(read_to_end(fd.get()), OK_RESPONSE);
}

TEST_F(MetricsEndpoint, AnswersAHeadBeyondTheLimitWithBadRequest) {
  start();
  // A head of exactly the limit is read; one byte more is refused.
  const std::string_view start_of_head = "GET /metrics HTTP/1.1\r\nHost: a\r\nX-Fill: ";
  const std::string_view end_of_head = "\r\n\r\n";
  const std::string fill(8192 - start_of_head.size() - end_of_head.size(), 'f');
  const std::string at_limit = std::string(start_of_head) + fill + std::string(end_of_head);
  ASSERT_EQ(at_limit.size(), 8192u);
  EXPECT_EQ(exchange(port(), at_limit), OK_RESPONSE);

  const std::string beyond = std::string(start_of_head) + fill + "f" + std::string(end_of_head);
  EXPECT_TRUE(exchange(port(), beyond).starts_with("HTTP/1.1 400 Bad Request\r\n"));
  // A head that never ends, much larger than the limit.
  EXPECT_TRUE(exchange(port(), std::string(start_of_head) + std::string(100000, 'f'))
                  .starts_with("HTTP/1.1 400 Bad Request\r\n"));
  EXPECT_EQ(scrapes_.load(), 1);
}

TEST_F(MetricsEndpoint, DeliversTheWholeAnswerWhenTheClientSentMoreThanTheHead) {
  start();
  // Bytes behind the head that the endpoint never reads: closing on them unread would reset
  // the connection and drop what of the answer the system had not sent yet.
  large_ = true;
  const std::string answer = exchange(port(), std::string(GET) + std::string(200000, 'x'));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n"));
  const auto body_at = answer.find("\r\n\r\n") + 4;
  EXPECT_EQ(answer.size() - body_at, LARGE_BODY);
  EXPECT_EQ(answer.find_first_not_of('#', body_at), std::string::npos);
}

TEST_F(MetricsEndpoint, AnswersInternalServerErrorWhenTheBodyCannotBeMade) {
  start();
  fail_ = true;
  EXPECT_EQ(exchange(port(), GET),
            "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 22\r\nConnection: close\r\n\r\nInternal Server Error\n");
  fail_ = false;
  EXPECT_EQ(exchange(port(), GET), OK_RESPONSE);
}

TEST_F(MetricsEndpoint, ClosesAStalledClientAtTheReadDeadlineWhileServingOthers) {
  constexpr auto READ_TIMEOUT = 1000ms;
  start({.read_timeout = READ_TIMEOUT});
  const auto began = Clock::now();
  Fd stalled = connect_to(port());
  send_text(stalled.get(), "GET /metr");

  EXPECT_EQ(exchange(port(), GET), OK_RESPONSE);
  EXPECT_TRUE(connection_closed(stalled.get(), 5s));
  // Never before its deadline, which runs from the accept (after `began`).
  EXPECT_GE(Clock::now() - began, READ_TIMEOUT);
  EXPECT_EQ(exchange(port(), GET), OK_RESPONSE);
}

TEST_F(MetricsEndpoint, ClosesConnectionsBeyondTheSlotsAtOnceAndServesOnceASlotFrees) {
  // Idle connections hold their slots for as long as the test needs.
  start({.max_connections = 2, .read_timeout = 60s});
  Fd first = connect_to(port());
  Fd second = connect_to(port());
  ASSERT_GE(second.get(), 0);
  // Connections are accepted in the order they came: these two hold both slots.
  Fd extra = connect_to(port());
  ASSERT_GE(extra.get(), 0);
  const auto refused_at = Clock::now();
  EXPECT_TRUE(connection_closed(extra.get(), 5s));
  EXPECT_LT(Clock::now() - refused_at, 2s);  // not at the read deadline
  EXPECT_EQ(exchange(port(), GET), "");

  first.reset();
  EXPECT_TRUE(eventually([&] { return exchange(port(), GET) == OK_RESPONSE; }));
  EXPECT_FALSE(connection_closed(second.get(), 0ms));
}

TEST_F(MetricsEndpoint, ClosesAClientThatDoesNotReadAtTheWriteDeadline) {
  constexpr auto WRITE_TIMEOUT = 500ms;
  start({.max_connections = 1, .write_timeout = WRITE_TIMEOUT});
  large_ = true;
  // A small receive buffer that is never read: the large body cannot leave.
  Fd reader = connect_to(port(), 4096);
  const auto asked_at = Clock::now();
  send_text(reader.get(), GET);
  ASSERT_TRUE(eventually([&] { return !large_.load(); }));
  // Its one slot frees once the write deadline has passed.
  EXPECT_TRUE(eventually([&] { return exchange(port(), GET) == OK_RESPONSE; }));
  EXPECT_GE(Clock::now() - asked_at, WRITE_TIMEOUT);
  EXPECT_TRUE(connection_closed(reader.get(), 5s));
}

TEST_F(MetricsEndpoint, StopsPromptlyWithConnectionsOpen) {
  start({.read_timeout = 60s, .write_timeout = 60s});
  Fd idle = connect_to(port());
  Fd partial = connect_to(port());
  send_text(partial.get(), "GET /metrics HTTP/1.1\r\n");
  large_ = true;
  Fd reader = connect_to(port(), 4096);
  send_text(reader.get(), GET);
  ASSERT_TRUE(wait_readable(reader.get(), 5s));  // its response is being written

  const auto stopping_at = Clock::now();
  server_->stop();
  EXPECT_LT(Clock::now() - stopping_at, 1s);
  EXPECT_TRUE(connection_closed(idle.get(), 1s));
  EXPECT_TRUE(connection_closed(partial.get(), 1s));
  EXPECT_TRUE(connection_closed(reader.get(), 5s));
  EXPECT_LT(connect_to(port()).get(), 0);
  server_->stop();  // again: nothing left to do
}

TEST(MetricsServerCreate, ReportsAnAddressItCannotServeOn) {
  TcpServer taken;
  const auto created = MetricsServer::create(
      tcp::endpoint(asio::ip::address_v4::loopback(), taken.port()), [] { return std::string(); });
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), "cannot serve metrics on 127.0.0.1:" + std::to_string(taken.port()) +
                                 ": Address already in use (os error 98)");
}

TEST(MetricsServerCreate, StopsWithoutHavingStartedAndTakesAUdpEndpoint) {
  auto created = MetricsServer::create(asio::ip::udp::endpoint(asio::ip::address_v6::loopback(), 0),
                                       [] { return std::string(); });
  ASSERT_TRUE(created) << created.error();
  const auto bound = (*created)->local_endpoint();
  EXPECT_EQ(bound.address(), asio::ip::address_v6::loopback());
  EXPECT_NE(bound.port(), 0);
  (*created)->stop();
  (*created)->start();  // after stop(): nothing starts
  created->reset();
}

}  // namespace
}  // namespace quillon::test::server_side
