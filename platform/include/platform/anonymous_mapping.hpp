// SPDX-License-Identifier: MIT
// Memory taken from the system as one private anonymous mapping: reserved at once, zero-filled
// page by page as it is first touched, so that what stays resident follows what is written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <system_error>
#include <utility>

namespace quillon::os {

class AnonymousMapping {
 public:
  // `length` bytes, in whole pages, without huge pages (they would make whole megabytes resident
  // for the first bytes written). Fails with the system's error when they cannot be mapped.
  static std::expected<AnonymousMapping, std::error_code> create(std::size_t length);

  AnonymousMapping() = default;
  AnonymousMapping(AnonymousMapping&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  AnonymousMapping& operator=(AnonymousMapping&& other) noexcept {
    AnonymousMapping(std::move(other)).swap(*this);
    return *this;
  }
  AnonymousMapping(const AnonymousMapping&) = delete;
  AnonymousMapping& operator=(const AnonymousMapping&) = delete;
  ~AnonymousMapping();

  std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }

  // Gives the pages of [offset, offset + length) back to the system (both page-aligned): they
  // read as zeros again and become resident only when next touched.
  void discard(std::size_t offset, std::size_t length);

  void swap(AnonymousMapping& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
  }

 private:
  AnonymousMapping(std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace quillon::os
