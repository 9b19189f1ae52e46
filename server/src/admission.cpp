// SPDX-License-Identifier: MIT
#include "server/admission.hpp"

namespace quillon::server {

// Restores a received datagram in place, checks that it has the shape of a WireGuard message, then
// decides whether it may open a session. The longer admit chains these steps and stops at the
// first drop cause. opening_of reads the type byte unchecked, so it needs a non-empty message.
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

bool is_padded_transport(std::span<const std::uint8_t> message) {
  // The size test must precede the subtraction, which for 16 bytes would wrap to a multiple of 16
  // and pass. 96 bytes pass (64 % 16 = 0), 100 do not.
  return !message.empty() && message[0] == 4 && message.size() >= 32 &&
         (message.size() - 32) % 16 == 0;
}

std::expected<std::optional<Opening>, stats::Drop> opening_of(std::span<const std::uint8_t> message,
                                                              const Mac1Check* mac1) {
  switch (message[0]) {
    case 1:
    case 2:
      // A null mac1 skips the check. A response that fails it is dropped, though a valid one opens
      // nothing either.
      if (mac1 != nullptr && !mac1->valid(message)) return std::unexpected(stats::Drop::BadMac1);
      if (message[0] == 1) return Opening::Evicting;
      return std::nullopt;
    case 4:
      if (is_padded_transport(message)) return Opening::BelowCap;
      return std::nullopt;
    default:
      return std::nullopt;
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

std::expected<Admitted, stats::Drop> admit(const lwo::Deobfuscation& restore, const Mac1Check& mac1,
                                           std::span<std::uint8_t> datagram) {
  const auto length = admit(restore, datagram);
  if (!length) return std::unexpected(length.error());
  // Cut to the restored length, because MAC1 is accepted only at the exact message size.
  const auto opening = opening_of(datagram.first(*length), &mac1);
  if (!opening) return std::unexpected(opening.error());
  return Admitted{*length, *opening};
}

}  // namespace quillon::server
