// SPDX-License-Identifier: MIT
// What a client's plain message may do at the server, against the rules read straight off the
// message: an initiation opens a session (evicting at the cap) only when its MAC1 is right for
// WireGuard's key, a response passes to a session only when its MAC1 is right, a cookie reply
// passes to a session, transport data opens a session below the cap only at 32 + 16k bytes.
// A fuzzer never guesses a MAC1, so the input may ask for the right one to be written in first,
// and then for one byte to be bent.
#include "server/admission.hpp"

#include <blake2.h>

#include <algorithm>
#include <vector>

#include "fuzz_target.hpp"

namespace {

using quillon::server::Opening;
using quillon::stats::Drop;

constexpr quillon::WireGuardKey KEY = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                       12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                                       23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

// MAC1 as WireGuard makes it, from libb2 directly: BLAKE2s-128 keyed with
// BLAKE2s-256("mac1----" || KEY), over the bytes before it.
void write_mac1(std::vector<std::uint8_t>& message, std::size_t offset) {
  std::uint8_t label[40] = {'m', 'a', 'c', '1', '-', '-', '-', '-'};
  std::copy(KEY.begin(), KEY.end(), label + 8);
  std::uint8_t key[32];
  blake2s(key, label, nullptr, sizeof key, sizeof label, 0);
  blake2s(message.data() + offset, message.data(), key, 16, offset, sizeof key);
}

}  // namespace

QUILLON_FUZZ_TARGET(admission) {
  static const quillon::server::Mac1Check mac1(KEY);
  quillon::fuzz::Input in(input);
  const std::uint8_t mode = in.byte();
  const std::uint16_t bend_at = in.u16();
  const auto rest = in.rest();
  std::vector<std::uint8_t> message(rest.begin(), rest.end());
  if (!quillon::server::is_wireguard_message(message)) return;

  const std::uint8_t type = message[0];
  const std::size_t offset = type == 1 ? 116 : type == 2 ? 60 : 0;
  bool mac_right = false;
  if (offset != 0) {
    std::vector<std::uint8_t> reference = message;
    write_mac1(reference, offset);
    if (mode & 1) {
      message = reference;
      // Any byte up to the end of MAC1 but the type, which decides what is expected below.
      if (mode & 2) message[1 + bend_at % (offset + 15)] ^= static_cast<std::uint8_t>(1 | mode);
    }
    mac_right = std::equal(message.begin() + offset, message.begin() + offset + 16,
                           reference.begin() + offset) &&
                std::equal(message.begin(), message.begin() + offset, reference.begin());
  }

  const auto opening = quillon::server::opening_of(message, &mac1);
  switch (type) {
    case 1:
    case 2:
      FUZZ_CHECK(opening.has_value() == mac_right);
      if (!opening) FUZZ_CHECK(opening.error() == Drop::BadMac1);
      if (opening)
        FUZZ_CHECK(*opening == (type == 1 ? std::optional(Opening::Evicting) : std::nullopt));
      break;
    case 3:
      FUZZ_CHECK(opening.has_value() && !opening->has_value());
      break;
    default:
      FUZZ_CHECK(opening.has_value());
      FUZZ_CHECK(opening->has_value() == ((message.size() - 32) % 16 == 0));
      if (opening->has_value()) FUZZ_CHECK(**opening == Opening::BelowCap);
  }

  // Without WireGuard's key nothing is checked: only the type and length decide.
  const auto unchecked = quillon::server::opening_of(message, nullptr);
  FUZZ_CHECK(unchecked.has_value());
  FUZZ_CHECK(unchecked->has_value() ==
             (type == 1 || (type == 4 && (message.size() - 32) % 16 == 0)));
}
