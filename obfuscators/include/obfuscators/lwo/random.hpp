// SPDX-License-Identifier: MIT
// Where the disguising steps take their random bytes, and how a failing source is reported.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <system_error>

namespace quillon::lwo {

// Fills the span, or fails and leaves it unusable. The operating system's source
// (os::fill_random) in production; tests inject failures through it.
using RandomFill = std::expected<void, std::error_code> (*)(std::span<std::uint8_t> out);

// Random bytes drawn from the source in bulk and handed out one at a time: one system call per
// 256 bytes instead of one per byte. Each byte is used once.
class RandomBytes {
 public:
  explicit RandomBytes(RandomFill fill) : fill_(fill) {}

  std::expected<std::uint8_t, std::error_code> next() {
    if (used_ == bytes_.size()) {
      if (auto filled = fill_(bytes_); !filled) return std::unexpected(filled.error());
      used_ = 0;
    }
    return bytes_[used_++];
  }

 private:
  RandomFill fill_;
  std::array<std::uint8_t, 256> bytes_{};
  std::size_t used_ = bytes_.size();
};

// Reports a failing random source once per run of failures, not once per dropped datagram:
// "<label>: random source failed, dropping datagrams until it recovers: <error>" at error level.
class RandomFailureReport {
 public:
  // `target` and `label` must outlive the report (string literals).
  RandomFailureReport(std::string_view target, std::string_view label)
      : target_(target), label_(label) {}
  void failed(const std::error_code& error);
  void succeeded() { failing_ = false; }

 private:
  std::string_view target_;
  std::string_view label_;
  bool failing_ = false;
};

}  // namespace quillon::lwo
