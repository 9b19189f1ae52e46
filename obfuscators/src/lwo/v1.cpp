// SPDX-License-Identifier: MIT
#include "obfuscators/lwo/v1.hpp"

namespace quillon::lwo::v1 {
namespace {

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

}  // namespace quillon::lwo::v1
