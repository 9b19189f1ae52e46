// SPDX-License-Identifier: MIT
// LWO v2 on any datagram, key, padding draw and buffer capacity. Datagrams and buffers are
// exact-size heap copies, so the sanitizer sees any access outside them. Checked against the
// wire format (N = total length mod 256, S(j) = (K[j mod 32] + N + j) mod 256, length tag
// 0x40 | ((K[0] + N) & 0x3F)):
// - deobfuscate: untagged datagrams pass unchanged; a tagged one is accepted only with the tag
//   and S(2), S(3) in bytes 1 to 3 and a type whose length range holds it (148..404 for type 1,
//   92..348 for type 2, 32 and more for type 4), then its first L bytes (148, 92, 16) are
//   XORed with S and byte 1 set to 0; the accepted length never grows;
// - obfuscate: never writes past the capacity nor past the returned length; handshakes get the
//   drawn padding when it fits, and nothing else changes length;
// - handshakes of their standard size and transport data of 32 bytes or more come back byte
//   for byte from obfuscate then deobfuscate; altering byte 2 or 3 on the way gets them
//   rejected.
#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "fuzz_target.hpp"
#include "obfuscators/lwo/loop.hpp"
#include "obfuscators/lwo/v2.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using quillon::WireGuardKey;

std::uint8_t stream(const WireGuardKey& key, std::size_t total, std::size_t j) {
  return static_cast<std::uint8_t>(key[j % 32] + total + j);
}
std::uint8_t tag(const WireGuardKey& key, std::size_t total) {
  return static_cast<std::uint8_t>(0x40 | ((key[0] + total) & 0x3F));
}
std::size_t transformed(std::uint8_t type) {
  return type == 1 ? 148 : type == 2 ? 92 : type == 4 ? 16 : 0;
}

// What the format delivers for a datagram from the server: the bytes and their length, or
// nothing when it is dropped.
std::optional<Bytes> expected_receipt(const Bytes& datagram, const WireGuardKey& key) {
  const std::size_t n = datagram.size();
  if (n < 2 || (datagram[1] & 0xC0) != 0x40) return datagram;
  if (n < 4) return std::nullopt;
  if (datagram[1] != tag(key, n) || datagram[2] != stream(key, n, 2) ||
      datagram[3] != stream(key, n, 3)) {
    return std::nullopt;
  }
  const auto type = static_cast<std::uint8_t>(datagram[0] ^ stream(key, n, 0));
  const bool fits = (type == 1 && n >= 148 && n <= 404) || (type == 2 && n >= 92 && n <= 348) ||
                    (type == 4 && n >= 32);
  if (!fits) return std::nullopt;
  Bytes out = datagram;
  for (std::size_t j = 0; j < transformed(type); ++j) out[j] ^= stream(key, n, j);
  out[1] = 0;
  if (type != 4) out.resize(transformed(type));
  return out;
}

// What the format sends for the plain datagram `plain` in a buffer of `capacity` bytes.
Bytes expected_wire(const Bytes& plain, std::size_t capacity, const WireGuardKey& key,
                    const quillon::lwo::v2::HandshakeRandom& random) {
  Bytes out = plain;
  const std::uint8_t type = plain.empty() ? 0 : plain[0];
  const std::size_t length = transformed(type);
  if (length == 0 || plain.size() < length) return out;
  if (type != 4 && plain.size() + random.length_draw + 1u <= capacity) {
    out.insert(out.end(), random.bytes.begin(), random.bytes.begin() + random.length_draw + 1);
  }
  for (std::size_t j = 0; j < length; ++j) out[j] ^= stream(key, out.size(), j);
  out[1] = tag(key, out.size());
  return out;
}

// Runs obfuscate in a buffer of exactly `capacity` bytes whose unused part holds a marker, and
// checks that the bytes behind the returned length are untouched. Returns the datagram sent.
Bytes obfuscate_checked(const Bytes& plain, std::size_t capacity, const WireGuardKey& key,
                        const quillon::lwo::v2::HandshakeRandom& random) {
  constexpr std::uint8_t UNUSED = 0xA5;
  static const Bytes unused(quillon::lwo::DATAGRAM_BUFFER_SIZE, UNUSED);
  Bytes buffer(capacity, UNUSED);
  std::copy(plain.begin(), plain.end(), buffer.begin());
  const std::size_t sent = quillon::lwo::v2::obfuscate(buffer, plain.size(), key, random);
  FUZZ_CHECK(sent >= plain.size() && sent <= capacity);
  FUZZ_CHECK(capacity - sent <= unused.size());
  FUZZ_CHECK(sent == capacity ||
             std::memcmp(buffer.data() + sent, unused.data(), capacity - sent) == 0);
  const Bytes wire(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(sent));
  FUZZ_CHECK(wire == expected_wire(plain, capacity, key, random));
  return wire;
}

// deobfuscate on an exact-size copy: the length it delivers and the bytes before it.
std::optional<Bytes> deobfuscate_checked(const Bytes& datagram, const WireGuardKey& key) {
  Bytes copy = datagram;
  const auto length = quillon::lwo::v2::deobfuscate(copy, key);
  if (!length) return std::nullopt;
  FUZZ_CHECK(*length <= datagram.size());
  copy.resize(*length);
  return copy;
}

}  // namespace

QUILLON_FUZZ_TARGET(lwo_v2) {
  quillon::fuzz::Input in(input);
  WireGuardKey key{};
  const auto key_bytes = in.bytes(32);
  std::copy(key_bytes.begin(), key_bytes.end(), key.begin());
  quillon::lwo::v2::HandshakeRandom random;
  random.length_draw = in.byte();
  quillon::fuzz::Generator padding(in.u16());
  for (auto& b : random.bytes) b = static_cast<std::uint8_t>(padding.next());
  const std::uint8_t shape = in.byte();
  const std::uint16_t spare = in.u16();  // buffer capacity beyond the datagram, or extra length
  const auto rest = in.rest();
  const Bytes datagram(rest.begin(), rest.end());

  // From the server: any datagram.
  FUZZ_CHECK(deobfuscate_checked(datagram, key) == expected_receipt(datagram, key));

  // To the server: any datagram, in a buffer of the loops' capacity or a tight one.
  const std::size_t capacity =
      shape & 0x80 ? quillon::lwo::DATAGRAM_BUFFER_SIZE : datagram.size() + spare % 512;
  if (capacity >= datagram.size()) obfuscate_checked(datagram, capacity, key, random);

  // A plain message of its standard size (types 1 and 2) or of 32 bytes and more (type 4).
  const std::uint8_t type = (shape & 3) == 0 ? 1 : (shape & 3) == 1 ? 2 : 4;
  const std::size_t size = type == 1 ? 148 : type == 2 ? 92 : 32 + spare % 1500;
  Bytes plain(size);
  std::copy_n(datagram.begin(), std::min(datagram.size(), size), plain.begin());
  plain[0] = type;
  plain[1] = plain[2] = plain[3] = 0;
  const std::size_t room = shape & 0x40 ? quillon::lwo::DATAGRAM_BUFFER_SIZE : size + spare % 300;
  Bytes wire = obfuscate_checked(plain, room, key, random);
  FUZZ_CHECK(deobfuscate_checked(wire, key) == plain);
  // The reserved bytes decode to zero or the datagram is dropped.
  wire[2 + (shape >> 2 & 1)] ^= static_cast<std::uint8_t>(1u << (shape >> 3 & 7));
  FUZZ_CHECK(!deobfuscate_checked(wire, key).has_value());
}
