// SPDX-License-Identifier: MIT
#include "support/fixtures.hpp"

#include <dirent.h>

namespace quillon {
// Supplies the tests' version printer, patterned keys and descriptor count.
void PrintTo(LwoVersion version, std::ostream* out) {
  *out << to_string(version);
}
}  // namespace quillon

namespace quillon::test {

// Bytes wrap past 0xFF: a first of 0xF0 ends at 0x0F.
WireGuardKey key_from(std::uint8_t first) {
  WireGuardKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(first + i);
  return key;
}

// Includes the dot entries and opendir's own descriptor, so only differences between calls matter.
int open_descriptor_count() {
  int count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (::readdir(dir) != nullptr) ++count;
    ::closedir(dir);
  }
  return count;
}

}  // namespace quillon::test
