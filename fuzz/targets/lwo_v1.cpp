// SPDX-License-Identifier: MIT
// LWO v1 on any datagram and any key. Every datagram is handled in an exact-size heap copy, so
// the sanitizer sees any access outside it. Checked against the wire format:
// - deobfuscate: when byte 0 XOR K[0] is a type 1 to 4 and the datagram holds its prefix
//   (148, 92, 64, 32 bytes), the prefix is XORed with the key repeated and byte 1 set to 0;
//   anything else is left as it is, and nothing behind the prefix ever changes;
// - obfuscate: the same on the plain type byte, byte 1 becoming a random byte with bit 7 set;
// - every plain message of types 1 to 4 at least as long as its prefix comes back byte for byte
//   from obfuscate then deobfuscate.
#include <algorithm>
#include <vector>

#include "fuzz_target.hpp"
#include "obfuscators/lwo/v1.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

std::size_t prefix_of(std::uint8_t type) {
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

// The format's answer for `datagram` whose type byte, once decoded, is `type`.
Bytes xored(const Bytes& datagram, std::uint8_t type, const quillon::WireGuardKey& key,
            std::uint8_t byte1) {
  Bytes out = datagram;
  const std::size_t length = prefix_of(type);
  if (datagram.empty() || length == 0 || datagram.size() < length) return out;
  for (std::size_t i = 0; i < length; ++i) out[i] ^= key[i % 32];
  out[1] = byte1;
  return out;
}

}  // namespace

QUILLON_FUZZ_TARGET(lwo_v1) {
  quillon::fuzz::Input in(input);
  quillon::WireGuardKey key{};
  const auto key_bytes = in.bytes(32);
  std::copy(key_bytes.begin(), key_bytes.end(), key.begin());
  const std::uint8_t random = in.byte();
  const std::uint8_t shape = in.byte();
  const auto rest = in.rest();
  const Bytes datagram(rest.begin(), rest.end());

  {
    Bytes copy = datagram;
    quillon::lwo::v1::deobfuscate(copy, key);
    const std::uint8_t type = datagram.empty() ? 0 : datagram[0] ^ key[0];
    FUZZ_CHECK(copy == xored(datagram, type, key, 0));
  }
  {
    Bytes copy = datagram;
    FUZZ_CHECK(quillon::lwo::v1::obfuscates(datagram) ==
               (!datagram.empty() && prefix_of(datagram[0]) != 0 &&
                datagram.size() >= prefix_of(datagram[0])));
    quillon::lwo::v1::obfuscate(copy, key, random);
    const std::uint8_t type = datagram.empty() ? 0 : datagram[0];
    FUZZ_CHECK(copy == xored(datagram, type, key, random | 0x80));
  }
  {
    // A plain message: type 1 to 4, reserved bytes zero, at least its prefix long; the input's
    // bytes behind the header, padded with zeros up to the prefix.
    const std::uint8_t type = static_cast<std::uint8_t>(1 + shape % 4);
    Bytes plain(std::max(prefix_of(type), datagram.size()));
    std::copy(datagram.begin(), datagram.end(), plain.begin());
    plain[0] = type;
    plain[1] = plain[2] = plain[3] = 0;
    Bytes wire = plain;
    quillon::lwo::v1::obfuscate(wire, key, random);
    FUZZ_CHECK((wire[1] & 0x80) != 0);
    quillon::lwo::v1::deobfuscate(wire, key);
    FUZZ_CHECK(wire == plain);
  }
}
