// SPDX-License-Identifier: MIT
#include "server/lwo_codec.hpp"

#include "obfuscators/lwo/v1.hpp"

namespace quillon::server {

// Restores and checks datagrams from clients and disguises the answers to them. A client's
// datagram passes only if, once restored, its type, its three zero bytes and its length fit a
// WireGuard message. Answers under v1 keep their length and use up one random marker each, while
// v2 may draw padding.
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
      // Transport data is a 16-byte header, a payload padded to 16 and a 16-byte tag: 32 is a
      // keepalive, 48 passes, 50 does not.
      return n >= 32 && n % 16 == 0;
    default:
      return false;
  }
}

std::expected<std::size_t, stats::Drop> LwoCodec::from_client(
    std::span<std::uint8_t> datagram) const {
  std::size_t length = datagram.size();
  if (version_ == LwoVersion::V1) {
    lwo::v1::deobfuscate(datagram, server_key_);
  } else {
    const auto restored = lwo::v2::deobfuscate(datagram, server_key_);
    if (!restored) return std::unexpected(stats::Drop::V2Reject);
    length = *restored;
  }
  // Checked only after restoring, since the disguised bytes need not look like WireGuard.
  if (!is_wireguard_message(datagram.first(length))) {
    return std::unexpected(stats::Drop::InvalidInput);
  }
  return length;
}

std::expected<std::uint8_t, std::error_code> LwoCodec::next_marker() {
  if (markers_used_ == markers_.size()) {
    // A failed refill leaves markers_used_ at the end, so the next call tries again instead of
    // reusing old markers.
    if (auto filled = random_(markers_); !filled) return std::unexpected(filled.error());
    markers_used_ = 0;
  }
  return markers_[markers_used_++];
}

std::expected<std::size_t, std::error_code> LwoCodec::to_client(std::span<std::uint8_t> slot,
                                                                std::size_t n,
                                                                const WireGuardKey& client_key) {
  if (version_ == LwoVersion::V1) {
    const auto datagram = slot.first(n);
    if (!lwo::v1::obfuscates(datagram)) return n;
    const auto marker = next_marker();
    if (!marker) return std::unexpected(marker.error());
    lwo::v1::obfuscate(datagram, client_key, *marker);
    return n;
  }
  if (lwo::v2::pads(slot.first(n))) {
    // The padding's length, then the padding itself.
    auto drawn = random_(std::span(&padding_.length_draw, 1));
    // The one added means that a draw of 0 still fills one byte, and a draw of 7 fills eight.
    if (drawn) drawn = random_(std::span(padding_.bytes).first(padding_.length_draw + 1u));
    if (!drawn) return std::unexpected(drawn.error());
  }
  // v2 is keyed with the server's key in this direction too; client_key matters to v1 only.
  return lwo::v2::obfuscate(slot, n, server_key_, padding_);
}

}  // namespace quillon::server
