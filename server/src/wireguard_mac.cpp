// SPDX-License-Identifier: MIT
#include "server/wireguard_mac.hpp"

#include <blake2.h>

#include <algorithm>
#include <string_view>

namespace quillon::server {
namespace {

constexpr std::string_view MAC1_LABEL = "mac1----";

// The offset of MAC1 in a message of this type and size; 0 when it carries none.
std::size_t mac1_offset(std::span<const std::uint8_t> message) {
  if (message.empty()) return 0;
  if (message[0] == 1 && message.size() == 148) return INITIATION_MAC1_OFFSET;
  if (message[0] == 2 && message.size() == 92) return RESPONSE_MAC1_OFFSET;
  return 0;
}

}  // namespace

Blake2sDigest blake2s_256(std::span<const std::uint8_t> data, std::span<const std::uint8_t> key) {
  Blake2sDigest out{};
  // Only out of range arguments fail, which the types here rule out.
  ::blake2s(out.data(), data.data(), key.empty() ? nullptr : key.data(), out.size(), data.size(),
            key.size());
  return out;
}

bool equal_in_constant_time(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  // Every byte is compared whatever the earlier ones held; volatile keeps the compiler from
  // ending the loop at the first difference.
  volatile std::uint8_t difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) difference = difference | (a[i] ^ b[i]);
  return difference == 0;
}

Mac1Check::Mac1Check(const WireGuardKey& receiver_public_key) {
  std::array<std::uint8_t, MAC1_LABEL.size() + sizeof(WireGuardKey)> input{};
  std::copy(MAC1_LABEL.begin(), MAC1_LABEL.end(), input.begin());
  std::copy(receiver_public_key.begin(), receiver_public_key.end(),
            input.begin() + MAC1_LABEL.size());
  key_ = blake2s_256(input);
}

std::optional<Mac> Mac1Check::compute(std::span<const std::uint8_t> message) const {
  const std::size_t offset = mac1_offset(message);
  if (offset == 0) return std::nullopt;
  Mac mac{};
  ::blake2s(mac.data(), message.data(), key_.data(), mac.size(), offset, key_.size());
  return mac;
}

bool Mac1Check::valid(std::span<const std::uint8_t> message) const {
  const auto mac = compute(message);
  return mac && equal_in_constant_time(*mac, message.subspan(mac1_offset(message), mac->size()));
}

}  // namespace quillon::server
