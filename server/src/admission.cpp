// SPDX-License-Identifier: MIT
#include "server/admission.hpp"

namespace quillon::server {

bool is_wireguard_message(std::span<const std::uint8_t> datagram) {
  const std::size_t n = datagram.size();
  if (n < 4 || datagram[1] != 0 || datagram[2] != 0 || datagram[3] != 0) return false;
  switch (datagram[0]) {
    case 1:
      return n == 148;
    case 2:
      return n == 92;
    case 3:
      return n == 64;
    case 4:
      return n >= 32;
    default:
      return false;
  }
}

std::expected<std::size_t, stats::Drop> admit(const lwo::Deobfuscation& restore,
                                              std::span<std::uint8_t> datagram) {
  const auto length = restore.apply(datagram);
  if (!length) return std::unexpected(stats::Drop::V2Reject);
  if (!is_wireguard_message(datagram.first(*length))) {
    return std::unexpected(stats::Drop::InvalidInput);
  }
  return *length;
}

}  // namespace quillon::server
