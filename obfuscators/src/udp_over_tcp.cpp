// SPDX-License-Identifier: MIT
#include "obfuscators/udp_over_tcp.hpp"

#include <asio/co_spawn.hpp>
#include <exception>
#include <string>

#include "platform/asio_compat.hpp"
#include "platform/log.hpp"

namespace quillon {
namespace {

constexpr std::string_view TARGET = "obfuscators::udp_over_tcp";

using forwarder::Udp2TcpError;
using forwarder::Udp2TcpForwarder;
using CreateResult = std::expected<Udp2TcpForwarder, Udp2TcpError>;
// How the forwarder's run ended: nothing when forwarding ran (or was cancelled), else the text
// of what kept it from beginning.
using ForwarderResult = std::expected<void, std::string>;

asio::awaitable<void> create_forwarder(std::optional<CreateResult>* result,
                                       asio::ip::udp::endpoint listen,
                                       asio::ip::tcp::endpoint forward,
                                       forwarder::TcpSocketOptions options,
                                       forwarder::ForwardBuffers buffers) {
  result->emplace(co_await Udp2TcpForwarder::create(listen, forward, options, std::move(buffers)));
}

asio::awaitable<ForwarderResult> run_forwarder(Udp2TcpForwarder forwarder) {
  try {
    auto result = co_await std::move(forwarder).run();
    if (!result) co_return std::unexpected(result.error().chained_text());
  } catch (const std::system_error& error) {
    // A cancellation that lands between two operations is thrown from the next co_await; the
    // stop check has won the race then and this result is not looked at.
    if (error.code() != asio::error::operation_aborted) {
      co_return std::unexpected(std::string(error.what()));
    }
  } catch (const std::exception& error) {
    co_return std::unexpected(std::string(error.what()));
  }
  co_return ForwarderResult();
}

asio::awaitable<RunOutcome> relay(Udp2TcpForwarder forwarder, StopFlag stop) {
  using namespace net::awaitable_operators;
  auto forwarding = run_forwarder(std::move(forwarder));
  // The first read of the flag comes one period after the start.
  auto stop_check = watch_stop_flag(std::move(stop), STOP_CHECK_PERIOD);
  // Whichever ends first cancels the other: a set stop flag cancels the forwarder where it
  // stands, closing its sockets and the connection.
  const auto ended = co_await (std::move(forwarding) || std::move(stop_check));
  if (ended.index() == 0) {
    if (const auto& result = std::get<0>(ended); !result) {
      LOG_ERROR(TARGET, "Error: {}", result.error());
      co_return RunOutcome::FailedToStart;
    }
  }
  co_return RunOutcome::Finished;
}

}  // namespace

RunOutcome UdpOverTcpObfuscator::run(StopFlag stop) {
  if (!runtime_) return RunOutcome::Finished;
  Runtime runtime = std::move(runtime_);
  if (!forwarder_) return RunOutcome::Finished;
  std::optional<Udp2TcpForwarder> forwarder = std::move(forwarder_);
  forwarder_.reset();

  RunOutcome outcome = RunOutcome::Finished;
  asio::co_spawn(*runtime, relay(std::move(*forwarder), std::move(stop)),
                 [&outcome](std::exception_ptr error, RunOutcome result) {
                   if (error) {
                     try {
                       std::rethrow_exception(error);
                     } catch (const std::exception& e) {
                       LOG_ERROR(TARGET, "Error: {}", e.what());
                     } catch (...) {
                       LOG_ERROR(TARGET, "Error: unknown failure in the relay");
                     }
                     outcome = RunOutcome::Finished;
                     return;
                   }
                   outcome = result;
                 });
  runtime->run();
  forwarder.reset();
  return outcome;
}

std::expected<std::unique_ptr<Obfuscator>, ObfuscatorError> create_udp_over_tcp_obfuscator(
    const Config& config) {
  const auto server = server_address(config);
  const asio::ip::tcp::endpoint forward(server.address(), server.port());
  const asio::ip::udp::endpoint listen(asio::ip::address_v4::loopback(), config.listen_port);
  const forwarder::TcpSocketOptions options{
      .receive_buffer = std::nullopt,
      .send_buffer = std::nullopt,
      .fwmark = config.fwmark,
      .read_timeout = std::nullopt,
      .no_delay = true,
  };

  auto runtime = make_runtime();
  if (!runtime) return std::unexpected(runtime.error());

  // Taken now, so that a shortage of memory is a creation error and not a silent relay later.
  auto buffers = forwarder::ForwardBuffers::allocate();
  if (!buffers) return std::unexpected(ObfuscatorError::os(buffers.error()));

  std::optional<CreateResult> created;
  std::exception_ptr failure;
  asio::co_spawn(**runtime,
                 create_forwarder(&created, listen, forward, options, std::move(*buffers)),
                 [&failure](std::exception_ptr error) { failure = error; });
  (*runtime)->run();
  (*runtime)->restart();
  // The factory turns an exception into its creation error.
  if (failure) std::rethrow_exception(failure);
  if (!created) {
    return std::unexpected(ObfuscatorError::other("Failed to create the UDP-over-TCP forwarder"));
  }
  if (!*created) {
    return std::unexpected(ObfuscatorError::other(std::string(created->error().message())));
  }
  // On every return below the forwarder (and its sockets) goes before the runtime.
  Udp2TcpForwarder forwarder = std::move(**created);
  created.reset();

  const auto local = forwarder.local_udp_address();
  if (!local) return std::unexpected(ObfuscatorError::os(local.error()));

  const std::int32_t descriptor = forwarder.tcp_descriptor();
  const bool ipv4 = server.address().is_v4();
  return std::make_unique<UdpOverTcpObfuscator>(std::move(*runtime), std::move(forwarder),
                                                ipv4 ? descriptor : -1, ipv4 ? -1 : descriptor,
                                                local->port());
}

}  // namespace quillon
