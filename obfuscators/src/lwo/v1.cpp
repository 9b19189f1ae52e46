#include "obfuscators/lwo/v1.hpp"

#include <array>
#include <expected>

#include "platform/address.hpp"
#include "platform/asio_compat.hpp"
#include "platform/datagram_batch.hpp"
#include "platform/log.hpp"

namespace quillon::lwo::v1 {
namespace {

constexpr std::string_view LOG_TARGET = "obfuscators::lwo::v1";

void xor_with_key(std::span<std::uint8_t> prefix, const WireGuardKey& key) {
  // The key repeats every 32 bytes: XORed a block of 32 at a time. The local copy cannot share
  // memory with the datagram, which lets the compiler XOR each block in a few vector steps.
  const WireGuardKey k = key;
  std::size_t i = 0;
  for (; prefix.size() - i >= k.size(); i += k.size()) {
    for (std::size_t j = 0; j < k.size(); ++j) prefix[i + j] ^= k[j];
  }
  for (std::size_t j = 0; i + j < prefix.size(); ++j) prefix[i + j] ^= k[j];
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
  auto received = net::ReceiveBatch::create(DATAGRAM_BUFFER_SIZE).value();
  net::SendBatch to_server;
  RandomBytes random(in.random);
  RandomFailureReport random_failures(LOG_TARGET, "lwo v1 out");
  net::Pace pace = net::Pace::Go;
  for (;;) {
    const auto count = co_await net::receive_batch(*in.local_socket, received, pace);
    if (!count) co_return;
    // The inbound loop runs only while this one waits: storing the batch's latest sender leaves
    // the slot as storing each sender in turn would.
    in.client->store(received.sender(*count - 1));

    to_server.clear(in.server);
    for (std::size_t i = 0; i < *count; ++i) {
      const auto datagram = received.datagram(i);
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
      to_server.add(datagram);
    }
    // A failed send loses that datagram only.
    const auto sent =
        co_await net::send_batch(*in.server_socket, to_server, net::SendFailure::DropDatagram);
    pace = net::next_pace(*count, sent.waited);
  }
}

asio::awaitable<void> run_inbound(LoopInputs in) {
  auto received = net::ReceiveBatch::create(DATAGRAM_BUFFER_SIZE).value();
  net::SendBatch to_client;
  net::Pace pace = net::Pace::Go;
  for (;;) {
    const auto count = co_await net::receive_batch(*in.server_socket, received, pace);
    if (!count) {
      if (!cancelled(co_await asio::this_coro::cancellation_state, count.error())) {
        LOG_ERROR(LOG_TARGET, "lwo v1 in: recv_from failed, exiting inbound loop");
      }
      co_return;
    }
    // Copied once per batch, before this loop can wait again: the outbound loop, which writes
    // the slot, runs only while this one waits. While the slot is empty the batch is dropped.
    const auto client = in.client->load();
    if (!client) {
      pace = net::next_pace(*count, false);
      continue;
    }
    to_client.clear(*client);
    for (std::size_t i = 0; i < *count; ++i) {
      if (!net::same_socket_address(received.sender(i), in.server)) continue;
      const auto datagram = received.datagram(i);
      deobfuscate(datagram, in.key);
      to_client.add(datagram);
    }
    const auto sent =
        co_await net::send_batch(*in.local_socket, to_client, net::SendFailure::DropDatagram);
    pace = net::next_pace(*count, sent.waited);
  }
}

}  // namespace quillon::lwo::v1
