// SPDX-License-Identifier: MIT
#include "peer_codec.hpp"

#include <algorithm>

namespace quillon::e2e {

std::optional<Frame> first_frame(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < FRAME_HEADER_SIZE) return std::nullopt;
  const std::size_t length = (std::size_t{bytes[0]} << 8) | bytes[1];
  if (bytes.size() - FRAME_HEADER_SIZE < length) return std::nullopt;
  return Frame{bytes.subspan(FRAME_HEADER_SIZE, length), FRAME_HEADER_SIZE + length};
}

std::array<std::uint8_t, FRAME_HEADER_SIZE> frame_header(std::uint16_t length) {
  return {static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length & 0xFF)};
}

namespace lwo_v1 {
namespace {

// How many leading bytes of each WireGuard message type are disguised; 0 for unknown types.
std::size_t prefix_length(std::uint8_t type) {
  switch (type) {
    case 1:
      return 148;  // handshake initiation, whole
    case 2:
      return 92;  // handshake response, whole
    case 3:
      return 64;  // cookie reply, whole
    case 4:
      return 32;  // transport header and the first 16 bytes behind it
    default:
      return 0;
  }
}

void xor_key(std::span<std::uint8_t> bytes, const Key& key) {
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] ^= key[i % key.size()];
}

}  // namespace

void obfuscate(std::span<std::uint8_t> datagram, const Key& key, std::uint8_t marker) {
  if (datagram.empty()) return;
  const std::size_t prefix = prefix_length(datagram[0]);
  if (prefix == 0 || datagram.size() < prefix) return;
  xor_key(datagram.first(prefix), key);
  datagram[1] = marker | 0x80;
}

void deobfuscate(std::span<std::uint8_t> datagram, const Key& key) {
  if (datagram.empty()) return;
  const std::size_t prefix = prefix_length(datagram[0] ^ key[0]);
  if (prefix == 0 || datagram.size() < prefix) return;
  xor_key(datagram.first(prefix), key);
  datagram[1] = 0;
}

}  // namespace lwo_v1

namespace lwo_v2 {
namespace {

struct Shape {
  std::size_t xored;    // leading bytes under the key stream
  std::size_t min_out;  // shortest message disguised on the way out
  std::size_t min_in;   // accepted lengths on the way in
  std::size_t max_in;
  bool padded;
};

std::optional<Shape> shape_of(std::uint8_t type) {
  switch (type) {
    case 1:
      return Shape{148, 148, 148, 148 + 256, true};
    case 2:
      return Shape{92, 92, 92, 92 + 256, true};
    case 4:
      return Shape{16, 16, 32, SIZE_MAX, false};
    default:
      return std::nullopt;
  }
}

// Byte j of the key stream for a datagram whose length is `length_byte` modulo 256.
std::uint8_t stream(const Key& key, std::size_t length_byte, std::size_t j) {
  return static_cast<std::uint8_t>(key[j % key.size()] + length_byte + j);
}

std::uint8_t length_tag(const Key& key, std::size_t length_byte) {
  return static_cast<std::uint8_t>(0x40 | ((key[0] + length_byte) & 0x3F));
}

}  // namespace

std::size_t obfuscate(std::span<std::uint8_t> buffer, std::size_t length, const Key& key,
                      std::span<const std::uint8_t, RANDOM_SIZE> random) {
  if (length == 0) return 0;
  const auto shape = shape_of(buffer[0]);
  if (!shape || length < shape->min_out) return length;
  if (shape->padded) {
    const std::size_t padding = std::size_t{random[0]} + 1;
    if (length + padding <= buffer.size()) {
      std::copy_n(random.begin() + 1, padding, buffer.begin() + static_cast<long>(length));
      length += padding;
    }
  }
  const std::size_t n = length % 256;
  for (std::size_t j = 0; j < shape->xored; ++j) buffer[j] ^= stream(key, n, j);
  buffer[1] = length_tag(key, n);
  return length;
}

std::optional<std::size_t> deobfuscate(std::span<std::uint8_t> datagram, const Key& key) {
  const std::size_t length = datagram.size();
  if (length < 2 || (datagram[1] & 0xC0) != 0x40) return length;  // untagged: as it came
  if (length < 4) return std::nullopt;
  const std::size_t n = length % 256;
  // The tag, and reserved bytes 2 and 3 that must come out as zero.
  if (datagram[1] != length_tag(key, n) || datagram[2] != stream(key, n, 2) ||
      datagram[3] != stream(key, n, 3)) {
    return std::nullopt;
  }
  const auto shape = shape_of(static_cast<std::uint8_t>(datagram[0] ^ stream(key, n, 0)));
  if (!shape || length < shape->min_in || length > shape->max_in) return std::nullopt;
  for (std::size_t j = 0; j < shape->xored; ++j) datagram[j] ^= stream(key, n, j);
  datagram[1] = 0;
  return shape->padded ? shape->xored : length;
}

}  // namespace lwo_v2

}  // namespace quillon::e2e
