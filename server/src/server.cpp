// SPDX-License-Identifier: MIT
#include "server/server.hpp"

#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <exception>
#include <thread>

#include "methods.hpp"
#include "platform/address.hpp"
#include "platform/log.hpp"
#include "platform/os_error.hpp"
#include "platform/random.hpp"
#include "server/limits.hpp"
#include "worker.hpp"

namespace quillon::server {
namespace {

using asio::ip::udp;

// How long the workers have to close their sessions before they are stopped where they stand.
constexpr auto SHUTDOWN_DEADLINE = std::chrono::seconds(5);

// The drop causes that the server's side counts, in the order the summary names them.
constexpr std::array SERVER_DROPS = {
    stats::Drop::InvalidInput, stats::Drop::V2Reject,
    stats::Drop::SessionCap,   stats::Drop::SessionOpenFailed,
    stats::Drop::KeyLookup,    stats::Drop::RandomSource,
    stats::Drop::SendFailure,  stats::Drop::WireGuardUnreachable,
};

// SO_REUSEPORT would let this server's sockets join those of another process that holds the
// port already, and share its traffic without a word: a plain socket is bound there first, and
// only while that succeeds is the port taken.
std::error_code port_is_free(const Transport& transport, const udp::endpoint& address) {
  const int type = transport.socket_type;
  const int fd = ::socket(address.data()->sa_family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return os::last_error();
  const int zero = 0;
  const int one = 1;
  // With the option off, a probe of the IPv6 wildcard address covers IPv4 as well, as the TCP
  // listeners do, so an IPv4 holder of the port shows up too.
  if (address.address().is_v6()) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  // A TCP port is free for a listener even while closed connections linger on it.
  if (type == SOCK_STREAM) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  std::error_code error;
  if (::bind(fd, address.data(), static_cast<socklen_t>(address.size())) != 0) {
    // The error is taken before close, which may overwrite errno. Without a failure, error stays
    // empty, which the caller reads as a free port.
    error = os::last_error();
  }
  ::close(fd);
  return error;
}

std::string listen_failure(const Transport& transport, const udp::endpoint& address,
                           const std::error_code& error) {
  return fmt::format("cannot listen on {}/{}: {}", net::format_endpoint(address), transport.name,
                     os::error_text(error));
}

}  // namespace

// Sets up everything but the threads, which start() launches. A failure before the server exists
// just returns its message; a later one also destroys the half-built server, whose destructor
// finds no threads to wait for.
std::expected<std::unique_ptr<Server>, std::string> Server::create(ServerConfig config) {
  if (auto valid = validate(config); !valid) return std::unexpected(std::move(valid.error()));
  // At least one worker must exist, because the first one fixes the port of each address below.
  if (config.threads == 0) config.threads = 1;
  const ServedMethod& served = *served_method(config.method);

  // Each session holds descriptors: the cap is what the descriptor limit allows at most.
  std::size_t cap = config.max_sessions;
  if (const auto limit = raise_descriptor_limit()) {
    const std::size_t allowed =
        sessions_within(limit->soft, fixed_descriptors(config.threads, config.listen.size()),
                        served.descriptors_per_session);
    if (allowed == 0) {
      return std::unexpected(
          fmt::format("the descriptor limit of {} leaves no room for sessions", limit->soft));
    }
    // The cap is only ever lowered: with 4096 sessions asked for and 1000 allowed it becomes 1000,
    // while 1000 asked for and 4096 allowed leaves it at 1000 without a warning.
    if (allowed < cap) {
      LOG_WARN(LOG_TARGET,
               "The descriptor limit of {} allows {} sessions, fewer than the {} asked for: at "
               "most {} sessions will be open at once",
               limit->soft, allowed, cap, allowed);
      cap = allowed;
    }
  } else {
    // An unreadable limit is not fatal: the cap stays as configured.
    LOG_WARN(LOG_TARGET, "Cannot read the descriptor limit: {}", os::error_text(limit.error()));
  }

  // A method with nothing to check leaves this pointer null.
  if (served.check_system != nullptr) {
    if (auto ready = served.check_system(config); !ready) {
      return std::unexpected(std::move(ready.error()));
    }
  }

  // The seed must be drawn before config is moved into Shared below. Its eight bytes are filled
  // directly, and their order does not matter since they are random.
  std::uint64_t seed = 0;
  if (const auto drawn =
          config.random(std::span(reinterpret_cast<std::uint8_t*>(&seed), sizeof seed));
      !drawn) {
    return std::unexpected("the random source failed: " + os::error_text(drawn.error()));
  }

  std::unique_ptr<Server> server(new Server());
  server->method_ = &served;
  server->shared_ = std::make_unique<Shared>(std::move(config), cap, seed);
  // From here on the configuration is read through settings, because config has been moved from.
  const ServerConfig& settings = server->shared_->config;
  try {
    for (std::size_t i = 0; i < settings.threads; ++i) {
      server->workers_.push_back(served.make_worker(i, *server->shared_));
    }
  } catch (const std::exception& failure) {
    return std::unexpected(fmt::format("cannot set up the workers: {}", failure.what()));
  }

  for (const auto& address : settings.listen) {
    // Port 0 has nothing to probe, as the system has not picked a port yet.
    if (address.port() != 0) {
      if (const auto taken = port_is_free(served.transport, address)) {
        return std::unexpected(listen_failure(served.transport, address, taken));
      }
    }
    // The first worker's socket fixes the port (the system's choice for port 0); the others
    // join it there.
    const auto first = server->workers_.front()->listen(address);
    if (!first) return std::unexpected(listen_failure(served.transport, address, first.error()));
    // If the address asks for port 0 and the first worker is given 40000, the others bind 40000.
    // Passing them the original address would give each a port of its own.
    const udp::endpoint shared_port(address.address(), first->port());
    for (std::size_t i = 1; i < server->workers_.size(); ++i) {
      if (const auto bound = server->workers_[i]->listen(shared_port); !bound) {
        return std::unexpected(listen_failure(served.transport, shared_port, bound.error()));
      }
    }
    // The endpoint actually bound is kept, so listening_lines() shows the chosen port instead of
    // 0.
    server->listening_.push_back(*first);
  }

  const std::string method =
      served.title != nullptr ? served.title(settings) : std::string(method_name(served.method));
  LOG_INFO(LOG_TARGET, "Serving {} for WireGuard at {} with {} workers, at most {} sessions",
           method, net::format_endpoint(settings.forward), settings.threads, cap);
  return server;
}

// stop() comes first because join() only waits. If the owner has already joined, running_ is 0 and
// threads_ is empty, so the second join() returns at once.
Server::~Server() {
  stop();
  join();
}

std::vector<std::string> Server::listening_lines() const {
  std::vector<std::string> lines;
  for (const auto& address : listening_) {
    lines.push_back(
        fmt::format("listening on {}/{}", net::format_endpoint(address), method_->transport.name));
  }
  return lines;
}

std::size_t Server::session_cap() const {
  return shared_->budget.cap();
}

// on_failure runs on the thread of the failing worker, once for each worker that fails, so it may
// be called from several threads at a time. It must not call join(), since a thread cannot join
// itself.
void Server::start(std::function<void()> on_failure) {
  for (auto& worker : workers_) {
    // Counted before the thread exists, so that a join() right after start() cannot see 0 and skip
    // its deadline for a worker that has yet to begin.
    running_.fetch_add(1);
    threads_.emplace_back([this, raw = worker.get(), on_failure] {
      try {
        raw->run();
      } catch (const std::exception& failure) {
        LOG_ERROR(LOG_TARGET, "Worker {} failed: {}", raw->index(), failure.what());
        // Set before the callback, which can therefore already see the failure.
        failed_ = true;
        if (on_failure) on_failure();
      }
      // Reached after a normal end and after a failure alike, and only once on_failure has
      // returned, so join() waits for the callback too.
      running_.fetch_sub(1);
    });
  }
}

void Server::stop() {
  // Raised before the workers are asked one by one, so that a TCP worker whose turn has not come
  // closes a newly accepted connection instead of opening a session for it.
  shared_->stopping.store(true, std::memory_order_relaxed);
  for (auto& worker : workers_) worker->request_stop();
}

// Asks no worker to finish by itself: without a stop() beforehand, healthy workers run on until
// the deadline and are then stopped by force.
void Server::join() {
  const auto deadline = std::chrono::steady_clock::now() + SHUTDOWN_DEADLINE;
  // std::thread::join has no timeout, so the count of running workers is polled against the
  // deadline instead.
  while (running_.load() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (running_.load() > 0) {
    LOG_WARN(LOG_TARGET, "Workers still busy after {} s: stopped where they stand",
             std::chrono::seconds(SHUTDOWN_DEADLINE).count());
    for (auto& worker : workers_) worker->force_stop();
  }
  for (auto& thread : threads_) thread.join();
  // Joining a std::thread a second time throws; the empty list makes another join() harmless.
  threads_.clear();
}

// Adds up the workers' counters one worker after another, so while they run the total is not the
// picture of a single instant.
stats::TrafficSnapshot Server::traffic() const {
  stats::TrafficSnapshot total;
  for (const auto& worker : workers_) total += worker->counters().snapshot();
  return total;
}

std::size_t Server::sessions_open() const {
  return shared_->budget.open();
}

std::string Server::summary() const {
  const auto total = traffic();
  std::string line = fmt::format(
      "Traffic: {} sessions open; to WireGuard {} datagrams, {} bytes; to clients {} datagrams, "
      "{} bytes; dropped:",
      sessions_open(), total.datagrams_to(stats::Way::ToServer),
      total.bytes_to(stats::Way::ToServer), total.datagrams_to(stats::Way::ToClient),
      total.bytes_to(stats::Way::ToClient));
  stats::append_drops(line, total, SERVER_DROPS);
  return line;
}

}  // namespace quillon::server
