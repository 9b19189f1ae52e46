// SPDX-License-Identifier: MIT
#include "common/content.hpp"

#include <algorithm>
#include <cstring>

namespace quillon::bench {
namespace {

// Builds, restamps and checks the load tool's test datagrams. A text option becomes a Content,
// which picks the layout and carries the key. Filling writes pattern, header and sequence number
// in the clear and applies the XOR disguise last; restamping puts plain bytes back under the
// disguise before applying it again. Checking compares the leading bytes without changing the
// datagram. Nothing is kept between calls, so a restamp relies on the caller passing the content
// and length used for the fill.
constexpr std::uint8_t TRANSPORT_DATA = 4;
// Must not drop below V1_PREFIX, or the v1 disguise would scramble the sequence number. With its 8
// bytes it needs a datagram of at least 40.
constexpr std::size_t SEQ_OFFSET = 32;
constexpr std::size_t COUNTER_OFFSET = 8;
constexpr std::size_t HEADER_SIZE = 16;
// LWO v1 XORs the first 32 bytes of transport data, v2 the first 16.
constexpr std::size_t V1_PREFIX = 32;
constexpr std::size_t V2_PREFIX = 16;

void put_u64_le(std::uint8_t* at, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Starts at the highest byte and shifts down to the lowest, so the result doesn't depend on the
// host's byte order.
std::uint64_t get_u64_le(const std::uint8_t* at) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | at[i];
  return value;
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The sum wraps at 256. It depends on the datagram's length n, so a changed length changes every
// mask byte.
std::uint8_t v2_stream(const std::array<std::uint8_t, 32>& key, std::size_t n, std::size_t j) {
  return static_cast<std::uint8_t>(key[j % 32] + n + j);
}

// Keeps the low six bits of the sum and sets bit 6, so the tag lies in 0x40 to 0x7F. With key[0] =
// 5 and n = 100, 105 & 0x3F is 0x29 and the tag is 0x69.
std::uint8_t v2_tag(const std::array<std::uint8_t, 32>& key, std::size_t n) {
  return static_cast<std::uint8_t>(0x40 | ((key[0] + n) & 0x3F));
}

// XORs in place, so it needs plain bytes: a second pass would take the mask off again. A datagram
// shorter than the prefix stays plain.
void disguise(const Content& content, std::span<std::uint8_t> d, std::uint8_t random_byte) {
  if (content.kind == ContentKind::LwoV1 && d.size() >= V1_PREFIX) {
    for (std::size_t i = 0; i < V1_PREFIX; ++i) d[i] ^= content.key[i];
    // Replaces the XORed byte after the loop; the set top bit is what check_datagram looks for.
    d[1] = static_cast<std::uint8_t>(random_byte | 0x80);
  } else if (content.kind == ContentKind::LwoV2 && d.size() >= V2_PREFIX) {
    for (std::size_t j = 0; j < V2_PREFIX; ++j) d[j] ^= v2_stream(content.key, d.size(), j);
    d[1] = v2_tag(content.key, d.size());
  }
}

}  // namespace

std::expected<std::array<std::uint8_t, 32>, std::string> decode_key(std::string_view base64) {
  std::array<std::uint8_t, 32> key{};
  if (base64.size() != 44 || base64[43] != '=') {
    return std::unexpected("a key is 44 Base64 characters ending in '='");
  }
  std::uint32_t bits = 0;
  int held = 0;
  std::size_t out = 0;
  // 43 characters carry 258 bits: 32 bytes and two spare bits, which are dropped. "AQ" gives the
  // values 0 and 16, so 12 bits are held and the first byte is 16 >> 4 = 1.
  for (std::size_t i = 0; i < 43; ++i) {
    const int v = base64_value(base64[i]);
    if (v < 0) return std::unexpected("invalid Base64 character in key");
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    held += 6;
    if (held >= 8) {
      held -= 8;
      if (out < key.size()) key[out++] = static_cast<std::uint8_t>(bits >> held);
    }
  }
  return key;
}

std::expected<Content, std::string> parse_content(std::string_view text) {
  Content content;
  if (text == "zero") {
    content.kind = ContentKind::Zero;
    return content;
  }
  if (text == "wg") return content;
  ContentKind kind{};
  if (text.starts_with("lwo-v1:")) {
    kind = ContentKind::LwoV1;
  } else if (text.starts_with("lwo-v2:")) {
    kind = ContentKind::LwoV2;
  } else {
    return std::unexpected("unknown content: " + std::string(text) +
                           " (zero, wg, lwo-v1:KEY, lwo-v2:KEY)");
  }
  // Both prefixes are seven characters long, so one offset serves either.
  auto key = decode_key(text.substr(7));
  if (!key) return std::unexpected(key.error());
  content.kind = kind;
  content.key = *key;
  return content;
}

std::expected<std::optional<Content>, std::string> parse_check(std::string_view text) {
  // An empty optional is a success meaning no check, distinct from the error for bad text.
  if (text == "none") return std::optional<Content>{};
  auto content = parse_content(text);
  if (!content) return std::unexpected(content.error());
  return std::optional<Content>{*content};
}

void fill_datagram(const Content& content, std::span<std::uint8_t> d, std::uint64_t seq,
                   std::uint8_t random_byte) {
  if (content.kind == ContentKind::Zero) {
    std::fill(d.begin(), d.end(), std::uint8_t{0});
    if (d.size() >= SEQ_OFFSET + 8) put_u64_le(d.data() + SEQ_OFFSET, seq);
    return;
  }
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(i * 7 + 1);
  std::array<std::uint8_t, HEADER_SIZE> header{TRANSPORT_DATA, 0, 0, 0, 0x11, 0x22, 0x33, 0x44};
  put_u64_le(header.data() + COUNTER_OFFSET, seq);
  // Copies only what fits, so a datagram shorter than the header gets a truncated one.
  std::memcpy(d.data(), header.data(), std::min(d.size(), header.size()));
  if (d.size() >= SEQ_OFFSET + 8) put_u64_le(d.data() + SEQ_OFFSET, seq);
  disguise(content, d, random_byte);
}

void restamp_datagram(const Content& content, std::span<std::uint8_t> d, std::uint64_t seq,
                      std::uint8_t random_byte) {
  if (d.size() >= SEQ_OFFSET + 8) put_u64_le(d.data() + SEQ_OFFSET, seq);
  if (content.kind == ContentKind::Zero) return;
  if (d.size() < HEADER_SIZE) {
    // Too short for a whole header, so it is cheaper to rebuild everything than to patch it.
    fill_datagram(content, d, seq, random_byte);
    return;
  }
  // The disguise covers the header only: rebuild the header and disguise it again.
  std::array<std::uint8_t, HEADER_SIZE> header{TRANSPORT_DATA, 0, 0, 0, 0x11, 0x22, 0x33, 0x44};
  put_u64_le(header.data() + COUNTER_OFFSET, seq);
  std::memcpy(d.data(), header.data(), header.size());
  // The v1 mask runs past the header, so bytes 16 to 31 need their plain pattern back too;
  // otherwise the XOR below would uncover them.
  if (content.kind == ContentKind::LwoV1 && d.size() >= V1_PREFIX) {
    for (std::size_t i = HEADER_SIZE; i < V1_PREFIX; ++i) {
      d[i] = static_cast<std::uint8_t>(i * 7 + 1);
    }
  }
  disguise(content, d, random_byte);
}

bool check_datagram(const Content& content, std::span<const std::uint8_t> d) {
  switch (content.kind) {
    case ContentKind::Zero:
      return true;
    case ContentKind::WireGuard:
      return d.size() >= 4 && d[0] == TRANSPORT_DATA && d[1] == 0 && d[2] == 0 && d[3] == 0;
    case ContentKind::LwoV1: {
      // Byte 1 is random apart from its top bit, so no more of it can be checked.
      if (d.size() < V1_PREFIX || (d[1] & 0x80) == 0) return false;
      return (d[0] ^ content.key[0]) == TRANSPORT_DATA && (d[2] ^ content.key[2]) == 0 &&
             (d[3] ^ content.key[3]) == 0;
    }
    case ContentKind::LwoV2: {
      const std::size_t n = d.size();
      // The tag depends on the length, so a truncated or extended datagram usually fails here.
      if (n < 32 || d[1] != v2_tag(content.key, n)) return false;
      return (d[0] ^ v2_stream(content.key, n, 0)) == TRANSPORT_DATA &&
             (d[2] ^ v2_stream(content.key, n, 2)) == 0 &&
             (d[3] ^ v2_stream(content.key, n, 3)) == 0;
    }
  }
  return false;
}

// 40 bytes or more use offset 32, 16 to 39 use the counter as it stands, and anything shorter has
// no number.
std::optional<std::uint64_t> read_seq(std::span<const std::uint8_t> d) {
  if (d.size() >= SEQ_OFFSET + 8) return get_u64_le(d.data() + SEQ_OFFSET);
  if (d.size() >= HEADER_SIZE) return get_u64_le(d.data() + COUNTER_OFFSET);
  return std::nullopt;
}

}  // namespace quillon::bench
