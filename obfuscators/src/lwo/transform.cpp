// SPDX-License-Identifier: MIT
#include "obfuscators/lwo/transform.hpp"

#include "obfuscators/lwo/v1.hpp"

namespace quillon::lwo {

// Applies the chosen version to one datagram in place; apply returns the length to send on, or
// nothing when the datagram must be dropped. Random bytes are drawn only for datagrams that will
// use them, so in v2 a failing source does not stop transport data.
Obfuscation::Obfuscation(LwoVersion version, const WireGuardKey& key, RandomFill random,
                         std::string_view label)
    : version_(version),
      key_(key),
      random_(random),
      markers_(random),
      failures_(version == LwoVersion::V1 ? "obfuscators::lwo::v1" : "obfuscators::lwo::v2",
                label) {}

std::optional<std::size_t> Obfuscation::apply(std::span<std::uint8_t> slot, std::size_t n) {
  const auto datagram = slot.first(n);
  switch (version_) {
    case LwoVersion::V1: {
      if (!v1::obfuscates(datagram)) return n;
      const auto marker = markers_.next();
      if (!marker) {
        failures_.failed(marker.error());
        return std::nullopt;
      }
      failures_.succeeded();
      v1::obfuscate(datagram, key_, *marker);
      return n;
    }
    case LwoVersion::V2:
      if (v2::pads(datagram)) {
        // The padding length, then the padding itself.
        auto drawn = random_(std::span(&padding_.length_draw, 1));
        if (drawn) drawn = random_(std::span(padding_.bytes).first(padding_.length_draw + 1u));
        if (!drawn) {
          failures_.failed(drawn.error());
          return std::nullopt;
        }
        failures_.succeeded();
      }
      return v2::obfuscate(slot, n, key_, padding_);
  }
  return n;
}

std::optional<std::size_t> Deobfuscation::apply(std::span<std::uint8_t> datagram) const {
  switch (version_) {
    case LwoVersion::V1:
      v1::deobfuscate(datagram, key_);
      return datagram.size();
    case LwoVersion::V2:
      // Shorter than the input once handshake padding is cut off.
      return v2::deobfuscate(datagram, key_);
  }
  return datagram.size();
}

}  // namespace quillon::lwo
