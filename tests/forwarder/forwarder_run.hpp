// SPDX-License-Identifier: MIT
// A forwarder created on the calling thread and run on a thread of its own.
#pragma once

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <expected>
#include <future>
#include <optional>
#include <thread>

#include "forwarder/stats.hpp"
#include "forwarder/udp2tcp.hpp"

namespace quillon::test {

using namespace std::chrono_literals;

// Runs one forwarder from creation to result so that a test can talk to it from outside. The
// constructor drives creation to its end on the calling thread, then gives the same io_context to
// a new thread for the run. The run's outcome travels through a promise to a shared future, which
// both wait() and the destructor consult. The destructor cancels a run that is still going and
// joins the thread.
class ForwarderRun {
 public:
  using RunResult = std::expected<void, forwarder::Udp2TcpError>;

  ForwarderRun(asio::ip::tcp::endpoint server, forwarder::TcpSocketOptions options,
               std::uint16_t listen_port = 0) {
    // Two layers: the optional stays empty when creation threw, and the expected inside carries an
    // ordinary creation error.
    std::optional<std::expected<forwarder::Udp2TcpForwarder, forwarder::Udp2TcpError>> created;
    asio::co_spawn(
        io_,
        create_into(&created, {asio::ip::address_v4::loopback(), listen_port}, server, options),
        asio::detached);
    io_.run();
    // The first run() ended by running out of work, which leaves the context stopped. Without
    // restart() the thread's run() would return at once.
    io_.restart();
    if (!created || !*created) {
      ADD_FAILURE() << "creation failed: "
                    << (created ? created->error().chained_text() : "exception");
      return;
    }
    port_ = (*created)->local_udp_address()->port();
    // Taken before the forwarder is moved away below. Shared ownership keeps the counters readable
    // after the run has ended.
    stats_ = (*created)->stats();
    asio::co_spawn(io_, run_into(std::move(**created), &promise_),
                   asio::bind_cancellation_slot(cancel_.slot(), asio::detached));
    result_ = promise_.get_future().share();
    thread_ = std::thread([this] { io_.run(); });
  }

  ~ForwarderRun() {
    if (!thread_.joinable()) return;
    if (result_.wait_for(0s) != std::future_status::ready) {
      // A cancellation_signal is not thread-safe, so the emit is posted to the thread that runs
      // the coroutine.
      asio::post(io_, [this] { cancel_.emit(asio::cancellation_type::terminal); });
      if (result_.wait_for(5s) != std::future_status::ready) {
        ADD_FAILURE() << "the forwarder did not end when cancelled";
        // Makes run() return although the coroutine is still suspended, so the join below cannot
        // hang.
        io_.stop();
      }
    }
    thread_.join();
  }

  std::uint16_t port() const { return port_; }
  // Read as any other thread reads them while the forwarder runs.
  stats::TrafficSnapshot counts() const { return stats_->traffic.snapshot(); }
  forwarder::ConnectionState connection() const {
    return stats_->connection.load(std::memory_order_relaxed);
  }

  // The result of the forwarder's run, or nothing while it is still running after `timeout`.
  std::optional<RunResult> wait(std::chrono::milliseconds timeout = 5s) {
    if (result_.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    try {
      return result_.get();
    } catch (...) {
      ADD_FAILURE() << "the forwarder's run threw";
      return std::nullopt;
    }
  }

 private:
  static asio::awaitable<void> create_into(
      std::optional<std::expected<forwarder::Udp2TcpForwarder, forwarder::Udp2TcpError>>* out,
      asio::ip::udp::endpoint listen, asio::ip::tcp::endpoint server,
      forwarder::TcpSocketOptions options) {
    out->emplace(co_await forwarder::Udp2TcpForwarder::create(
        listen, server, options, forwarder::ForwardBuffers::allocate().value()));
  }

  static asio::awaitable<void> run_into(forwarder::Udp2TcpForwarder forwarder,
                                        std::promise<RunResult>* promise) {
    try {
      promise->set_value(co_await std::move(forwarder).run());
    } catch (...) {
      // The coroutine is spawned detached, which would drop the exception; the promise carries it
      // to wait().
      promise->set_exception(std::current_exception());
    }
  }

  asio::io_context io_{1};
  asio::cancellation_signal cancel_;
  std::promise<RunResult> promise_;
  std::shared_future<RunResult> result_;
  std::thread thread_;
  std::uint16_t port_ = 0;
  // A default object, so the readers have something to read even when creation failed.
  std::shared_ptr<const forwarder::ForwarderStats> stats_ =
      std::make_shared<forwarder::ForwarderStats>();
};

// Options as the obfuscator sets them: nothing but no-delay.
inline forwarder::TcpSocketOptions plain_options() {
  forwarder::TcpSocketOptions options;
  options.no_delay = true;
  return options;
}

}  // namespace quillon::test
