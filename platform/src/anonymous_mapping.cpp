// SPDX-License-Identifier: MIT
#include "platform/anonymous_mapping.hpp"

#include <sys/mman.h>

#include "platform/os_error.hpp"

namespace quillon::os {

// Reserves private, zero-filled pages that take up memory only once touched, and ties them to an
// object whose destructor unmaps them.
std::expected<AnonymousMapping, std::error_code> AnonymousMapping::create(std::size_t length) {
  void* mapping = ::mmap(nullptr, length, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mapping == MAP_FAILED) return std::unexpected(last_error());
  ::madvise(mapping, length, MADV_NOHUGEPAGE);
  return AnonymousMapping(static_cast<std::uint8_t*>(mapping), length);
}

AnonymousMapping::~AnonymousMapping() {
  if (data_ != nullptr) ::munmap(data_, size_);
}

void AnonymousMapping::discard(std::size_t offset, std::size_t length) {
  // The pages go back but the range stays mapped and reads as zeros next time; madvise needs a
  // page-aligned start, so offset must be a multiple of the page size.
  if (length > 0) ::madvise(data_ + offset, length, MADV_DONTNEED);
}

}  // namespace quillon::os
