// SPDX-License-Identifier: MIT
#include "obfuscators/lwo/v2.hpp"

#include <algorithm>
#include <array>
#include <tuple>

namespace quillon::lwo::v2 {
namespace {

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

void xor_with_stream(std::span<std::uint8_t> prefix, const WireGuardKey& key, std::uint8_t n) {
  // S(32b + j) = S(j) + 32b (mod 256): the first 32 bytes of the stream, computed once, give
  // every block of 32. Held locally, apart from the datagram, so that blocks XOR as vectors.
  std::array<std::uint8_t, std::tuple_size_v<WireGuardKey>> stream;
  for (std::size_t j = 0; j < stream.size(); ++j) stream[j] = key_stream(key, n, j);
  std::size_t i = 0;
  for (; prefix.size() - i >= stream.size(); i += stream.size()) {
    const auto block = static_cast<std::uint8_t>(i);
    for (std::size_t j = 0; j < stream.size(); ++j) {
      prefix[i + j] ^= static_cast<std::uint8_t>(stream[j] + block);
    }
  }
  const auto block = static_cast<std::uint8_t>(i);
  for (std::size_t j = 0; i + j < prefix.size(); ++j) {
    prefix[i + j] ^= static_cast<std::uint8_t>(stream[j] + block);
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

}  // namespace quillon::lwo::v2
