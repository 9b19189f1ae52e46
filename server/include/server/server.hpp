// SPDX-License-Identifier: MIT
// The server side of both methods: it stands in front of a WireGuard server, takes the
// disguised traffic of any number of clients and hands WireGuard plain datagrams, one session
// socket per client, so that WireGuard sees each client as an endpoint of its own.
//
// Threads: one worker thread per `threads`, each with its own single-threaded runtime, its own
// SO_REUSEPORT socket per listening address and its own sessions; the system spreads clients
// over the workers, and a session stays on the worker that opened it. The caller's thread only
// starts, stops and reads the counters.
#pragma once

#include <asio/ip/udp.hpp>
#include <atomic>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/counters.hpp"
#include "server/config.hpp"

namespace quillon::server {

struct Shared;
struct ServedMethod;
class Worker;

class Server {
 public:
  // Checks the configuration (validate), raises the descriptor limit, binds every worker's
  // listening sockets (a port 0 is chosen by the system once and shared by every worker) and, for
  // LWO v1 by interface, checks that the interface can be read. The error is the message to show.
  static std::expected<std::unique_ptr<Server>, std::string> create(ServerConfig config);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound address of each `listen` entry, in order, with the port the system chose.
  const std::vector<asio::ip::udp::endpoint>& listening() const { return listening_; }
  // "listening on ADDR:PORT/udp" (lwo) or ".../tcp" (udp-over-tcp), one per listening address.
  std::vector<std::string> listening_lines() const;
  // The session cap in force: the configured one, or less when descriptors do not allow it.
  std::size_t session_cap() const;

  // Starts one thread per worker. `on_failure` is called on a worker's thread if that worker
  // ends by an unexpected failure (the server should then be stopped).
  void start(std::function<void()> on_failure = {});
  // Any thread, any number of times: every worker closes its sockets and sessions and ends.
  void stop();
  // Waits for the workers' threads to end; after stop().
  void join();
  bool failed() const { return failed_.load(); }

  // Any thread.
  stats::TrafficSnapshot traffic() const;
  std::size_t sessions_open() const;
  // One line: sessions open, datagrams and bytes each way, drops by cause.
  std::string summary() const;

 private:
  Server() = default;

  const ServedMethod* method_ = nullptr;
  std::unique_ptr<Shared> shared_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<std::thread> threads_;
  std::vector<asio::ip::udp::endpoint> listening_;
  std::atomic<std::size_t> running_{0};
  std::atomic<bool> failed_{false};
};

}  // namespace quillon::server
