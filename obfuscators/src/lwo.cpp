// SPDX-License-Identifier: MIT
#include "obfuscators/lwo.hpp"

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <exception>

#include "obfuscators/lwo/loop.hpp"
#include "platform/address.hpp"
#include "platform/asio_compat.hpp"
#include "platform/log.hpp"
#include "platform/socket_mark.hpp"

namespace quillon::lwo {
namespace {

using asio::ip::udp;

struct Sockets {
  udp::socket local;
  udp::socket server;
  net::Offload local_offload;
  net::Offload server_offload;
};

// Binds the local socket on 127.0.0.1 and the server socket on the wildcard address of the
// server's family, then marks the server socket, turns on the UDP offload that the system and
// the environment allow on both and gives both a receive buffer for bulk. On failure the sockets
// opened so far close as they go out of scope.
std::expected<Sockets, ObfuscatorError> set_up_sockets(asio::io_context& runtime,
                                                       std::uint16_t listen_port,
                                                       const udp::endpoint& server,
                                                       std::optional<std::uint32_t> fwmark,
                                                       net::Offload allowed_offload) {
  std::error_code error;
  udp::socket local(runtime);
  local.open(udp::v4(), error);
  if (!error) local.bind(udp::endpoint(asio::ip::address_v4::loopback(), listen_port), error);
  if (error) return std::unexpected(ObfuscatorError::os(error));

  udp::socket remote(runtime);
  remote.open(server.protocol(), error);
  if (!error) remote.bind(udp::endpoint(server.protocol(), 0), error);
  if (error) return std::unexpected(ObfuscatorError::os(error));

  if (fwmark) {
    if (auto marked = os::set_socket_mark(remote.native_handle(), *fwmark); !marked) {
      return std::unexpected(ObfuscatorError::other(
          fmt::format("failed to set SO_MARK: {}", marked.error().message())));
    }
  }
  // Both receive bulk and send runs to one destination: the local socket the client's uploads
  // and the answers toward it, the server socket the server's downloads and the uploads.
  const net::Offload local_offload = net::enable_offload(local.native_handle(), allowed_offload);
  const net::Offload server_offload = net::enable_offload(remote.native_handle(), allowed_offload);
  net::enlarge_receive_buffer(local.native_handle());
  net::enlarge_receive_buffer(remote.native_handle());
  return Sockets{std::move(local), std::move(remote), local_offload, server_offload};
}

// A loop started as a task of the runtime that the relay can cancel and then wait for.
class LoopTask {
 public:
  explicit LoopTask(const asio::any_io_executor& executor)
      : ended_signal_(executor, asio::steady_timer::time_point::max()) {}
  LoopTask(const LoopTask&) = delete;
  LoopTask& operator=(const LoopTask&) = delete;

  void start(asio::awaitable<void> loop) {
    // The loops report their own failures; only the task's end is looked at here.
    asio::co_spawn(ended_signal_.get_executor(), std::move(loop),
                   asio::bind_cancellation_slot(cancel_.slot(), [this](std::exception_ptr) {
                     ended_ = true;
                     ended_signal_.cancel();
                   }));
  }

  // Terminal: the loop's pending wait is aborted and every later wait of it throws, so a
  // cancelled loop never touches its sockets again.
  void cancel() {
    if (!ended_) cancel_.emit(asio::cancellation_type::terminal);
  }

  asio::awaitable<void> wait() {
    while (!ended_) {
      co_await ended_signal_.async_wait(net::use_nothrow);
    }
  }

 private:
  asio::cancellation_signal cancel_;
  asio::steady_timer ended_signal_;
  bool ended_ = false;
};

asio::awaitable<void> relay(LwoVersion version, LoopInputs outbound_inputs,
                            LoopInputs inbound_inputs, StopFlag stop) {
  const auto executor = co_await asio::this_coro::executor;
  LoopTask outbound(executor);
  LoopTask inbound(executor);
  outbound.start(run_outbound(std::move(outbound_inputs), version));
  inbound.start(run_inbound(std::move(inbound_inputs), version));

  // The first check comes at once. A loop that ends by itself changes nothing here: only the
  // stop flag ends the relay.
  co_await watch_stop_flag(stop, std::chrono::milliseconds(0));

  outbound.cancel();
  inbound.cancel();
  co_await outbound.wait();
  co_await inbound.wait();
}

// The receive batches of the two loops, taken when the obfuscator is created.
struct LoopBatches {
  std::unique_ptr<net::ReceiveBatch> outbound;
  std::unique_ptr<net::ReceiveBatch> inbound;
};

class LwoObfuscator final : public Obfuscator {
 public:
  LwoObfuscator(Runtime runtime, const LwoSettings& settings, LoopBatches batches, Sockets sockets,
                std::int32_t fd_ipv4, std::int32_t fd_ipv6, std::uint16_t local_port)
      : runtime_(std::move(runtime)),
        server_(settings.server),
        batches_(std::move(batches)),
        local_socket_(std::make_shared<udp::socket>(std::move(sockets.local))),
        server_socket_(std::make_shared<udp::socket>(std::move(sockets.server))),
        server_public_key_(settings.server_public_key),
        client_public_key_(settings.client_public_key),
        version_(settings.version),
        random_(settings.random),
        local_segmentation_(sockets.local_offload.segmentation),
        server_segmentation_(sockets.server_offload.segmentation),
        fd_ipv4_(fd_ipv4),
        fd_ipv6_(fd_ipv6),
        local_port_(local_port) {}

  // The members are destroyed in reverse order: the sockets close before the runtime that
  // they are registered with goes away.
  ~LwoObfuscator() override = default;

  std::uint16_t local_udp_port() const override { return local_port_; }
  std::int32_t server_fd_ipv4() const override { return fd_ipv4_; }
  std::int32_t server_fd_ipv6() const override { return fd_ipv6_; }

  RunOutcome run(StopFlag stop) override {
    const Runtime runtime = std::move(runtime_);
    if (!runtime) return RunOutcome::Finished;
    {
      SharedSocket local = std::move(local_socket_);
      SharedSocket server = std::move(server_socket_);
      std::optional<LoopBatches> batches = std::move(batches_);
      batches_.reset();
      if (!local || !server || !batches) return RunOutcome::Finished;

      // Version 1 keys each direction with the public key of the peer that receives it;
      // version 2 uses the server's key both ways.
      const auto slot = std::make_shared<ClientAddressSlot>();
      LoopInputs outbound{server_,
                          local,
                          server,
                          slot,
                          std::move(batches->outbound),
                          server_public_key_,
                          random_,
                          net::receive_batch,
                          server_segmentation_,
                          counters_};
      LoopInputs inbound{server_,
                         std::move(local),
                         std::move(server),
                         slot,
                         std::move(batches->inbound),
                         version_ == LwoVersion::V1 ? client_public_key_ : server_public_key_,
                         nullptr,
                         net::receive_batch,
                         local_segmentation_,
                         counters_};
      asio::co_spawn(*runtime,
                     relay(version_, std::move(outbound), std::move(inbound), std::move(stop)),
                     [](std::exception_ptr) {});
    }
    // The relay and its loops hold the only handles on the sockets: when the runtime runs
    // out of work they have ended and both sockets are closed.
    try {
      runtime->run();
    } catch (const std::exception& error) {
      LOG_ERROR("obfuscators::lwo", "lwo relay failed: {}", error.what());
    }
    return RunOutcome::Finished;
  }

  Traffic traffic() const override { return {counters_->snapshot(), std::nullopt}; }

 private:
  Runtime runtime_;
  udp::endpoint server_;
  std::optional<LoopBatches> batches_;
  SharedSocket local_socket_;
  SharedSocket server_socket_;
  WireGuardKey server_public_key_;
  WireGuardKey client_public_key_;
  LwoVersion version_;
  RandomFill random_;
  bool local_segmentation_;
  bool server_segmentation_;
  std::int32_t fd_ipv4_;
  std::int32_t fd_ipv6_;
  std::uint16_t local_port_;
  // Both loops add to it; it outlives them.
  std::shared_ptr<stats::TrafficCounters> counters_ = std::make_shared<stats::TrafficCounters>();
};

std::expected<LoopBatches, ObfuscatorError> take_batches() {
  auto outbound = net::ReceiveBatch::create(DATAGRAM_BUFFER_SIZE);
  if (!outbound) return std::unexpected(ObfuscatorError::os(outbound.error()));
  auto inbound = net::ReceiveBatch::create(DATAGRAM_BUFFER_SIZE);
  if (!inbound) return std::unexpected(ObfuscatorError::os(inbound.error()));
  return LoopBatches{std::make_unique<net::ReceiveBatch>(std::move(*outbound)),
                     std::make_unique<net::ReceiveBatch>(std::move(*inbound))};
}

// Whether what the server socket sends to `server` reaches the local socket on
// 127.0.0.1:`local_port`: the address 127.0.0.1, or 0.0.0.0 (this host), plain or IPv4-mapped.
// IPv6's own loopback and unspecified address lead to ::1, where the local socket is not.
bool reaches_local_socket(const udp::endpoint& server, std::uint16_t local_port) {
  if (server.port() != local_port) return false;
  auto address = server.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address.is_v4() &&
         (address.to_v4() == asio::ip::address_v4::loopback() || address.to_v4().is_unspecified());
}

}  // namespace

std::expected<std::unique_ptr<Obfuscator>, ObfuscatorError> create_from_settings(
    const LwoSettings& settings) {
  auto runtime = make_runtime();
  if (!runtime) return std::unexpected(runtime.error());

  // Taken now, so that a shortage of memory is a creation error and not a silent loop later.
  auto batches = take_batches();
  if (!batches) return std::unexpected(batches.error());

  auto sockets = set_up_sockets(**runtime, settings.listen_port, settings.server, settings.fwmark,
                                settings.offload);
  if (!sockets) return std::unexpected(sockets.error());
  batches->outbound->set_coalescing(sockets->local_offload.coalescing);
  batches->inbound->set_coalescing(sockets->server_offload.coalescing);

  std::error_code error;
  const auto local_address = sockets->local.local_endpoint(error);
  if (error) return std::unexpected(ObfuscatorError::os(error));

  // Every datagram would come straight back to the loop that sent it, at full speed, forever.
  if (reaches_local_socket(settings.server, local_address.port())) {
    return std::unexpected(ObfuscatorError::invalid_input(fmt::format(
        "the server address {} is this proxy's own listening address: every datagram would loop "
        "back into it forever",
        net::format_endpoint(settings.server))));
  }

  const std::int32_t fd = sockets->server.native_handle();
  const bool ipv4 = settings.server.address().is_v4();
  return std::make_unique<LwoObfuscator>(std::move(*runtime), settings, std::move(*batches),
                                         std::move(*sockets), ipv4 ? fd : -1, ipv4 ? -1 : fd,
                                         local_address.port());
}

std::expected<std::unique_ptr<Obfuscator>, ObfuscatorError> create_lwo_obfuscator(
    const Config& config) {
  LwoSettings settings;
  settings.server = server_address(config);
  if (!config.server_public_key) {
    return std::unexpected(
        ObfuscatorError::invalid_input("LWO requires the WireGuard server public key"));
  }
  settings.server_public_key = *config.server_public_key;
  switch (config.lwo_version) {
    case LwoVersion::V1:
      LOG_INFO("obfuscators::lwo", "Using LWO v1 obfuscation");
      if (!config.public_key) {
        return std::unexpected(
            ObfuscatorError::invalid_input("LWO v1 requires the WireGuard public key"));
      }
      settings.client_public_key = *config.public_key;
      break;
    case LwoVersion::V2:
      LOG_INFO("obfuscators::lwo", "Using LWO v2 obfuscation");
      settings.client_public_key = config.public_key.value_or(WireGuardKey{});
      break;
  }
  settings.version = config.lwo_version;
  settings.listen_port = config.listen_port;
  settings.fwmark = config.fwmark;
  return create_from_settings(settings);
}

}  // namespace quillon::lwo
