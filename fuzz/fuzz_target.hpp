// SPDX-License-Identifier: MIT
// A fuzz target is one function over one input that aborts with a message when an invariant
// breaks. Built with QUILLON_LIBFUZZER it is also libFuzzer's entry point; without it, the
// corpus replay among the tests calls it by name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#ifdef QUILLON_LIBFUZZER
#define QUILLON_FUZZ_ENTRY(name)                                                      \
  extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { \
    quillon::fuzz::name(std::span<const std::uint8_t>(data, size));                   \
    return 0;                                                                         \
  }
#else
#define QUILLON_FUZZ_ENTRY(name)
#endif

#define QUILLON_FUZZ_TARGET(name)                 \
  namespace quillon::fuzz {                       \
  void name(std::span<const std::uint8_t> input); \
  }                                               \
  QUILLON_FUZZ_ENTRY(name)                        \
  void quillon::fuzz::name(std::span<const std::uint8_t> input)

// Stops the run when `condition` is false: libFuzzer keeps the input as a crash artifact.
#define FUZZ_CHECK(condition)                                                                 \
  do {                                                                                        \
    if (!(condition)) {                                                                       \
      std::fprintf(stderr, "invariant broken: %s (%s:%d)\n", #condition, __FILE__, __LINE__); \
      std::abort();                                                                           \
    }                                                                                         \
  } while (false)

namespace quillon::fuzz {

// Takes an input apart from the front. Past the end every value reads as zero and every byte
// run as empty, so a short input is still a valid one.
class Input {
 public:
  explicit Input(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::uint8_t byte() {
    if (bytes_.empty()) return 0;
    const std::uint8_t b = bytes_.front();
    bytes_ = bytes_.subspan(1);
    return b;
  }
  std::uint16_t u16() {
    const std::uint16_t high = byte();
    return static_cast<std::uint16_t>((high << 8) | byte());
  }
  std::uint32_t u32() {
    const std::uint32_t high = u16();
    return (high << 16) | u16();
  }
  // Up to `count` bytes.
  std::span<const std::uint8_t> bytes(std::size_t count) {
    const auto taken = bytes_.first(count < bytes_.size() ? count : bytes_.size());
    bytes_ = bytes_.subspan(taken.size());
    return taken;
  }
  std::span<const std::uint8_t> rest() { return bytes(bytes_.size()); }
  std::size_t remaining() const { return bytes_.size(); }

 private:
  std::span<const std::uint8_t> bytes_;
};

// A small deterministic generator for content the input does not spell out (large frames,
// padding, cut points): xorshift32, never zero.
class Generator {
 public:
  explicit Generator(std::uint32_t seed) : state_(seed | 1u) {}
  std::uint32_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return state_;
  }

 private:
  std::uint32_t state_;
};

}  // namespace quillon::fuzz
