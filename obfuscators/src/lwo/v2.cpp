#include "obfuscators/lwo/v2.hpp"

#include <algorithm>
#include <vector>

#include "platform/address.hpp"
#include "platform/asio_compat.hpp"

namespace quillon::lwo::v2 {
namespace {

constexpr std::string_view LOG_TARGET = "obfuscators::lwo::v2";

// Bytes XORed with the key stream, by plain message type; 0 for types left alone (the cookie
// reply among them).
std::size_t transformed_length(std::uint8_t type) {
  switch (type) {
    case 1:
      return 148;
    case 2:
      return 92;
    case 4:
      return 16;
    default:
      return 0;
  }
}

// N is the total length on the wire, padding included, mod 256.
std::uint8_t length_byte(std::size_t total_length) {
  return static_cast<std::uint8_t>(total_length);
}

std::uint8_t key_stream(const WireGuardKey& key, std::uint8_t n, std::size_t j) {
  return static_cast<std::uint8_t>(key[j % key.size()] + n + j);
}

std::uint8_t length_tag(const WireGuardKey& key, std::uint8_t n) {
  return static_cast<std::uint8_t>(0x40 | ((key[0] + n) & 0x3F));
}

// XORs with S(j) = K[j mod 32] + N + j. Within a 32-byte block starting at b the stream is
// K[j] + (N + b) + j, so each whole block is one vectorisable loop over the key.
void xor_with_stream(std::span<std::uint8_t> prefix, const WireGuardKey& key, std::uint8_t n) {
  constexpr std::size_t K = std::tuple_size_v<WireGuardKey>;
  std::uint8_t* p = prefix.data();
  const std::uint8_t* k = key.data();
  const std::size_t length = prefix.size();
  std::size_t b = 0;
  for (; b + K <= length; b += K) {
    const auto offset = static_cast<std::uint8_t>(n + b);
    for (std::size_t j = 0; j < K; ++j) {
      p[b + j] ^= static_cast<std::uint8_t>(k[j] + offset + j);
    }
  }
  const auto offset = static_cast<std::uint8_t>(n + b);
  for (std::size_t j = 0; b + j < length; ++j) {
    p[b + j] ^= static_cast<std::uint8_t>(k[j] + offset + j);
  }
}

}  // namespace

bool pads(std::span<const std::uint8_t> datagram) {
  if (datagram.empty()) return false;
  const std::uint8_t type = datagram[0];
  return (type == 1 || type == 2) && datagram.size() >= transformed_length(type);
}

std::size_t obfuscate(std::span<std::uint8_t> buffer, std::size_t n, const WireGuardKey& key,
                      const HandshakeRandom& random) {
  if (n == 0 || n > buffer.size()) return n;
  const std::uint8_t type = buffer[0];
  const std::size_t length = transformed_length(type);
  if (length == 0 || n < length) return n;

  if (type == 1 || type == 2) {
    const std::size_t padding = std::size_t{random.length_draw} + 1;
    if (n + padding <= buffer.size()) {
      std::copy_n(random.bytes.begin(), padding, buffer.begin() + static_cast<std::ptrdiff_t>(n));
      n += padding;
    }
  }
  const std::uint8_t total = length_byte(n);
  xor_with_stream(buffer.first(length), key, total);
  buffer[1] = length_tag(key, total);
  return n;
}

std::optional<std::size_t> deobfuscate(std::span<std::uint8_t> datagram, const WireGuardKey& key) {
  const std::size_t n = datagram.size();
  if (n < 2) return n;
  if ((datagram[1] & 0xC0) != 0x40) return n;  // untagged: plain WireGuard has byte 1 = 0
  if (n < 4) return std::nullopt;

  const std::uint8_t total = length_byte(n);
  // Bytes 2 and 3 are reserved zeros in every WireGuard message: they must decode to 0.
  if (datagram[1] != length_tag(key, total) || datagram[2] != key_stream(key, total, 2) ||
      datagram[3] != key_stream(key, total, 3)) {
    return std::nullopt;
  }
  const std::uint8_t type = datagram[0] ^ key_stream(key, total, 0);
  std::size_t length = 0;
  switch (type) {
    case 1:
      if (n < 148 || n > 148 + MAX_PADDING) return std::nullopt;
      length = 148;
      break;
    case 2:
      if (n < 92 || n > 92 + MAX_PADDING) return std::nullopt;
      length = 92;
      break;
    case 4:
      // A transport message is at least its 16-byte header and a 16-byte tag.
      if (n < 32) return std::nullopt;
      length = 16;
      break;
    default:
      return std::nullopt;
  }
  xor_with_stream(datagram.first(length), key, total);
  datagram[1] = 0;
  return type == 4 ? n : length;
}

asio::awaitable<void> run_outbound(LoopInputs in) {
  std::vector<std::uint8_t> buffer(DATAGRAM_BUFFER_SIZE);
  HandshakeRandom random;
  RandomFailureReport random_failures(LOG_TARGET, "lwo v2 out");
  asio::ip::udp::endpoint sender;
  for (;;) {
    const auto [error, n] = co_await in.local_socket->async_receive_from(asio::buffer(buffer),
                                                                         sender, net::use_nothrow);
    if (error) co_return;
    in.client->store(sender);

    if (pads(std::span(buffer).first(n))) {
      // The padding length, then the padding itself. Without them the handshake would go out
      // with predictable padding: drop it.
      auto drawn = in.random(std::span(&random.length_draw, 1));
      if (drawn) drawn = in.random(std::span(random.bytes).first(random.length_draw + 1u));
      if (!drawn) {
        random_failures.failed(drawn.error());
        continue;
      }
      random_failures.succeeded();
    }
    const std::size_t m = obfuscate(buffer, n, in.key, random);
    // A failed send loses this datagram only.
    co_await in.server_socket->async_send_to(asio::buffer(buffer.data(), m), in.server,
                                             net::use_nothrow);
  }
}

asio::awaitable<void> run_inbound(LoopInputs in) {
  std::vector<std::uint8_t> buffer(DATAGRAM_BUFFER_SIZE);
  asio::ip::udp::endpoint sender;
  for (;;) {
    const auto [error, n] = co_await in.server_socket->async_receive_from(asio::buffer(buffer),
                                                                          sender, net::use_nothrow);
    if (error) co_return;
    if (!net::same_socket_address(sender, in.server)) continue;
    const auto client = in.client->load();
    if (!client) continue;

    const auto m = deobfuscate(std::span(buffer).first(n), in.key);
    if (!m) continue;
    co_await in.local_socket->async_send_to(asio::buffer(buffer.data(), *m), *client,
                                            net::use_nothrow);
  }
}

}  // namespace quillon::lwo::v2
