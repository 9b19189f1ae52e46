// SPDX-License-Identifier: MIT
// What the load tool puts into its datagrams and how a receiver checks them.
//
// `wg` is a valid-looking WireGuard transport data message: type 4, three reserved zero bytes, a
// receiver index, the sequence number as the 8-byte counter, then payload. The sequence number is
// also written at offset 32 (little-endian) when the datagram has room for it, behind every byte
// that an LWO transform or the reference relays' stand-in transform changes, so that it survives
// the trip. `lwo-v1:KEY` and `lwo-v2:KEY` are the same message disguised as the LWO peer would
// send it with that Base64 public key, so that the receiving relay's transform does its real work.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quillon::bench {

enum class ContentKind { Zero, WireGuard, LwoV1, LwoV2 };

struct Content {
  ContentKind kind = ContentKind::WireGuard;
  std::array<std::uint8_t, 32> key{};
};

// "zero", "wg", "lwo-v1:<base64 key>", "lwo-v2:<base64 key>".
std::expected<Content, std::string> parse_content(std::string_view text);

// A receiver's check: "none" (nullopt) or one of the contents above.
std::expected<std::optional<Content>, std::string> parse_check(std::string_view text);

std::expected<std::array<std::uint8_t, 32>, std::string> decode_key(std::string_view base64);

// The WireGuard transport header, the sequence number and a payload pattern, disguised as the
// content asks. `random_byte` stands for the random byte 1 of LWO v1.
void fill_datagram(const Content& content, std::span<std::uint8_t> datagram, std::uint64_t seq,
                   std::uint8_t random_byte);

// Rewrites only the sequence number of a datagram made by `fill_datagram` (same content and
// length), redoing the disguise where it covers the counter.
void restamp_datagram(const Content& content, std::span<std::uint8_t> datagram, std::uint64_t seq,
                      std::uint8_t random_byte);

// True when `datagram` is what `content` describes (a disguised one is undone on a copy).
bool check_datagram(const Content& content, std::span<const std::uint8_t> datagram);

// The sequence number at offset 32, or in the counter of a plain short datagram.
std::optional<std::uint64_t> read_seq(std::span<const std::uint8_t> datagram);

}  // namespace quillon::bench
