// SPDX-License-Identifier: MIT
// Small values and probes that many tests share.
#pragma once

#include <cstdint>
#include <ostream>

#include "obfuscators/config.hpp"

namespace quillon {
// Test names and messages show a version as its member is written.
void PrintTo(LwoVersion version, std::ostream* out);
}  // namespace quillon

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

// Keys as the command line takes them. Bytes 0 to 31 (key_from(0)): 00 01 02 = 000000 000000
// 000100 000010 = "AAEC", ..., 1e 1f = "Hh8="; the same without its "=" (43 characters); and
// sixteen zero bytes: five groups of "AAAA" (15 bytes), then "AA==" for the sixteenth.
inline constexpr const char* COUNTING_KEY_BASE64 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
inline constexpr const char* COUNTING_KEY_WITHOUT_PADDING =
    "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
inline constexpr const char* SIXTEEN_BYTE_KEY_BASE64 = "AAAAAAAAAAAAAAAAAAAAAA==";

// Entries of /proc/self/fd: compared before and after an operation that must not leak.
int open_descriptor_count();

}  // namespace quillon::test
