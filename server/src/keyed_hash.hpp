// SPDX-License-Identifier: MIT
// The mixing step of the server's keyed hashes: every table indexed by a client's address is
// indexed with a random seed per process, so that which addresses collide cannot be worked out
// from outside.
#pragma once

#include <cstdint>

namespace quillon::server {

// A 64-bit finaliser (from the splitmix64 generator): every input bit reaches every output bit.
inline std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

// `value` hashed with `seed`, in a domain of its own: two uses of one seed never agree by design.
inline std::uint64_t keyed_hash(std::uint64_t seed, std::uint64_t domain, std::uint64_t value) {
  return mix(mix(seed ^ domain) ^ value);
}

}  // namespace quillon::server
