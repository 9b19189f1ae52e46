#include "obfuscators/lwo/v1.hpp"

#include <array>
#include <expected>
#include <vector>

#include "platform/address.hpp"
#include "platform/asio_compat.hpp"
#include "platform/log.hpp"

namespace quillon::lwo::v1 {
namespace {

constexpr std::string_view LOG_TARGET = "obfuscators::lwo::v1";

// XORs with the key repeated. Whole 32-byte blocks first, so that the compiler turns each
// block into a few vector operations; the last, partial block byte by byte.
void xor_with_key(std::span<std::uint8_t> prefix, const WireGuardKey& key) {
  constexpr std::size_t K = std::tuple_size_v<WireGuardKey>;
  std::uint8_t* p = prefix.data();
  const std::uint8_t* k = key.data();
  const std::size_t n = prefix.size();
  std::size_t i = 0;
  for (; i + K <= n; i += K) {
    for (std::size_t j = 0; j < K; ++j) p[i + j] ^= k[j];
  }
  for (std::size_t j = 0; i + j < n; ++j) p[i + j] ^= k[j];
}

// Random bytes drawn from the source in bulk and handed out one at a time: one system call
// per 256 obfuscated datagrams instead of one per datagram. Each byte is used once.
class RandomBytes {
 public:
  explicit RandomBytes(RandomFill fill) : fill_(fill) {}

  std::expected<std::uint8_t, std::error_code> next() {
    if (used_ == bytes_.size()) {
      if (auto filled = fill_(bytes_); !filled) return std::unexpected(filled.error());
      used_ = 0;
    }
    return bytes_[used_++];
  }

 private:
  RandomFill fill_;
  std::array<std::uint8_t, 256> bytes_{};
  std::size_t used_ = bytes_.size();
};

// True when a loop's failed wait was the relay cancelling it, which is no failure to report.
bool cancelled(const asio::cancellation_state& state, const std::error_code& error) {
  return state.cancelled() != asio::cancellation_type::none ||
         error == asio::error::operation_aborted;
}

}  // namespace

std::size_t prefix_length(std::uint8_t type) {
  switch (type) {
    case 1:
      return 148;
    case 2:
      return 92;
    case 3:
      return 64;
    case 4:
      return 32;
    default:
      return 0;
  }
}

bool obfuscates(std::span<const std::uint8_t> datagram) {
  if (datagram.empty()) return false;
  const std::size_t length = prefix_length(datagram[0]);
  return length != 0 && datagram.size() >= length;
}

void obfuscate(std::span<std::uint8_t> datagram, const WireGuardKey& key, std::uint8_t random) {
  if (!obfuscates(datagram)) return;
  xor_with_key(datagram.first(prefix_length(datagram[0])), key);
  datagram[1] = random | 0x80;
}

void deobfuscate(std::span<std::uint8_t> datagram, const WireGuardKey& key) {
  if (datagram.empty()) return;
  const std::size_t length = prefix_length(datagram[0] ^ key[0]);
  if (length == 0 || datagram.size() < length) return;
  xor_with_key(datagram.first(length), key);
  datagram[1] = 0;
}

asio::awaitable<void> run_outbound(LoopInputs in) {
  std::vector<std::uint8_t> buffer(DATAGRAM_BUFFER_SIZE);
  RandomBytes random(in.random);
  RandomFailureReport random_failures(LOG_TARGET, "lwo v1 out");
  asio::ip::udp::endpoint sender;
  for (;;) {
    const auto [error, n] = co_await in.local_socket->async_receive_from(asio::buffer(buffer),
                                                                         sender, net::use_nothrow);
    if (error) co_return;
    in.client->store(sender);

    const auto datagram = std::span(buffer).first(n);
    if (obfuscates(datagram)) {
      const auto marker = random.next();
      if (!marker) {
        // Without a random marker the datagram would carry a predictable byte 1: drop it.
        random_failures.failed(marker.error());
        continue;
      }
      random_failures.succeeded();
      obfuscate(datagram, in.key, *marker);
    }
    // A failed send loses this datagram only.
    co_await in.server_socket->async_send_to(asio::buffer(datagram.data(), datagram.size()),
                                             in.server, net::use_nothrow);
  }
}

asio::awaitable<void> run_inbound(LoopInputs in) {
  std::vector<std::uint8_t> buffer(DATAGRAM_BUFFER_SIZE);
  asio::ip::udp::endpoint sender;
  for (;;) {
    const auto [error, n] = co_await in.server_socket->async_receive_from(asio::buffer(buffer),
                                                                          sender, net::use_nothrow);
    if (error) {
      if (!cancelled(co_await asio::this_coro::cancellation_state, error)) {
        LOG_ERROR(LOG_TARGET, "lwo v1 in: recv_from failed, exiting inbound loop");
      }
      co_return;
    }
    if (!net::same_socket_address(sender, in.server)) continue;
    const auto client = in.client->load();
    if (!client) continue;

    const auto datagram = std::span(buffer).first(n);
    deobfuscate(datagram, in.key);
    co_await in.local_socket->async_send_to(asio::buffer(datagram.data(), datagram.size()), *client,
                                            net::use_nothrow);
  }
}

}  // namespace quillon::lwo::v1
