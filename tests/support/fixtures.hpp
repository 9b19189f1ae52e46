// Small values and probes that many tests share.
#pragma once

#include <cstdint>

#include "obfuscators/config.hpp"

namespace quillon::test {

// A key whose byte i is first + i: easy to follow in hand-worked bytes.
WireGuardKey key_from(std::uint8_t first);

// The keys the LWO tests use, and their Base64 text for the command line:
// bytes 0x10 to 0x2F ("EBES" = 000100 000001 000100 010010 for 0x10 0x11 0x12) and bytes 0x60
// to 0x7F ("YGFi" for 0x60 0x61 0x62).
inline const WireGuardKey SERVER_KEY = key_from(0x10);
inline const WireGuardKey CLIENT_KEY = key_from(0x60);
inline constexpr const char* SERVER_KEY_BASE64 = "EBESExQVFhcYGRobHB0eHyAhIiMkJSYnKCkqKywtLi8=";
inline constexpr const char* CLIENT_KEY_BASE64 = "YGFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3eHl6e3x9fn8=";

// Entries of /proc/self/fd: compared before and after an operation that must not leak.
int open_descriptor_count();

}  // namespace quillon::test
