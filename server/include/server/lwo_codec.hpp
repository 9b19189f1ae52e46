// SPDX-License-Identifier: MIT
// The LWO transforms as the server's side uses them, and the checks that decide whether a
// datagram from the internet side is WireGuard traffic at all.
//
// The server is the far end of the client program: what the client obfuscates, the server
// deobfuscates, and the other way round. v1: a client's datagrams are disguised with the
// server's public key, the answers with that client's public key. v2: the server's key both
// ways, the answers' handshakes padded.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <system_error>

#include "obfuscators/config.hpp"
#include "obfuscators/lwo.hpp"
#include "obfuscators/lwo/v2.hpp"
#include "platform/counters.hpp"

namespace quillon::server {

// A well-formed WireGuard message: a type byte of 1 to 4 followed by three reserved zero bytes
// (WireGuard reads the four as one little-endian type number), at the size of its type:
// initiation 148, response 92, cookie reply 64, transport data 32 or more in whole 16-byte
// blocks (header, padded payload, tag).
bool is_wireguard_message(std::span<const std::uint8_t> datagram);

class LwoCodec {
 public:
  LwoCodec(LwoVersion version, const WireGuardKey& server_key, lwo::RandomFill random)
      : version_(version), server_key_(server_key), random_(random) {}

  LwoVersion version() const { return version_; }

  // From a client: restores the datagram in place and checks that it is WireGuard. The plain
  // length, or the cause to drop it for (V2Reject for a bad v2 tag, InvalidInput for anything
  // that is not a well-formed WireGuard message once restored).
  std::expected<std::size_t, stats::Drop> from_client(std::span<std::uint8_t> datagram) const;

  // To a client: disguises the first n bytes of `slot` in place; the slot's size bounds the v2
  // padding. `client_key` keys v1 and is not used by v2. The length to send, or the random
  // source's failure (the datagram must then not be sent).
  std::expected<std::size_t, std::error_code> to_client(std::span<std::uint8_t> slot, std::size_t n,
                                                        const WireGuardKey& client_key);

 private:
  std::expected<std::uint8_t, std::error_code> next_marker();

  LwoVersion version_;
  WireGuardKey server_key_;
  lwo::RandomFill random_;
  // v1 markers, drawn in bulk: one system call per 256 disguised datagrams.
  std::array<std::uint8_t, 256> markers_{};
  std::size_t markers_used_ = markers_.size();
  lwo::v2::HandshakeRandom padding_;
};

}  // namespace quillon::server
