// SPDX-License-Identifier: MIT
// Structures that the caller sizes: the first member is `size`, set by the caller to the size of
// the layout it was compiled with. Members are only ever added at the end, so an older layout is
// a prefix of the current one.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <expected>
#include <string_view>
#include <type_traits>

#include "failure.hpp"

namespace quillon::capi {

// No layout is smaller than the first one.
inline std::expected<void, Failure> known_layout(std::size_t size, std::size_t first_layout_size,
                                                 std::string_view name) {
  if (size >= first_layout_size) return {};
  return std::unexpected(
      Failure{QUILLON_ERROR_SIZE, fmt::format("{}.size is {}, less than the {} bytes of its "
                                              "first layout",
                                              name, size, first_layout_size)});
}

// Reads the caller's structure into a current layout. Members that an older caller does not
// have are zero. A newer caller's members beyond this layout must be zero (unused): the library
// cannot honour what it does not know.
template <typename T>
std::expected<T, Failure> read_sized(const T& in, std::size_t first_layout_size,
                                     std::string_view name) {
  static_assert(std::is_trivially_copyable_v<T>);
  const std::size_t size = in.size;
  if (auto known = known_layout(size, first_layout_size, name); !known) {
    return std::unexpected(known.error());
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(&in);
  if (size > sizeof(T) &&
      std::any_of(bytes + sizeof(T), bytes + size, [](unsigned char b) { return b != 0; })) {
    return std::unexpected(
        Failure{QUILLON_ERROR_SIZE,
                fmt::format("{}.size is {}: members beyond the {} bytes this library knows are set",
                            name, size, sizeof(T))});
  }
  T out{};
  std::memcpy(&out, &in, std::min(size, sizeof(T)));
  out.size = sizeof(T);
  return out;
}

// Writes `value` into the caller's structure, as much of it as the caller's layout holds; the
// caller's members beyond this layout are set to zero. The caller's `size` stays as it was.
template <typename T>
std::expected<void, Failure> write_sized(T& out, T value, std::size_t first_layout_size,
                                         std::string_view name) {
  static_assert(std::is_trivially_copyable_v<T>);
  const std::size_t size = out.size;
  if (auto known = known_layout(size, first_layout_size, name); !known) return known;
  value.size = size;
  auto* bytes = reinterpret_cast<unsigned char*>(&out);
  std::memcpy(bytes, &value, std::min(size, sizeof(T)));
  if (size > sizeof(T)) std::memset(bytes + sizeof(T), 0, size - sizeof(T));
  return {};
}

}  // namespace quillon::capi
