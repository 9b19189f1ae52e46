// SPDX-License-Identifier: MIT
// Nanoseconds per datagram of the LWO transforms, on a handshake initiation (148 bytes) and on
// transport data (1,420 bytes). A transform changes its datagram in place, so each iteration
// first puts back the bytes the transform touches (the prefix; the rest is never read); the
// `restore_only` cases time that copy alone, to be subtracted.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "obfuscators/config.hpp"
#include "obfuscators/lwo/v1.hpp"
#include "obfuscators/lwo/v2.hpp"
#include "platform/random.hpp"

namespace {

using quillon::WireGuardKey;
namespace v1 = quillon::lwo::v1;
namespace v2 = quillon::lwo::v2;

constexpr std::size_t HANDSHAKE = 148;
constexpr std::size_t TRANSPORT = 1420;
constexpr std::size_t CAPACITY = 65535;  // the loops' buffer, which bounds the v2 padding

WireGuardKey test_key() {
  WireGuardKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0x5a + 13 * i);
  return key;
}

// A plain WireGuard message of `type` and `size` bytes in a buffer of the loops' capacity.
std::vector<std::uint8_t> plain_message(std::uint8_t type, std::size_t size) {
  std::vector<std::uint8_t> buffer(CAPACITY);
  for (std::size_t i = 0; i < size; ++i) buffer[i] = static_cast<std::uint8_t>(i * 31 + 7);
  buffer[0] = type;
  buffer[1] = buffer[2] = buffer[3] = 0;
  return buffer;
}

std::size_t size_of(std::uint8_t type) {
  return type == 1 ? HANDSHAKE : TRANSPORT;
}
// Bytes that the transforms may touch, from the start: the v1 prefix, or the v2 XOR length.
std::size_t touched_v1(std::uint8_t type) {
  return type == 1 ? HANDSHAKE : 32;
}
std::size_t touched_v2(std::uint8_t type) {
  return type == 1 ? HANDSHAKE : 16;
}

void restore_only(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  auto source = plain_message(4, TRANSPORT);
  auto buffer = source;
  for (auto _ : state) {
    std::memcpy(buffer.data(), source.data(), bytes);
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}

void v1_obfuscate(benchmark::State& state) {
  const auto type = static_cast<std::uint8_t>(state.range(0));
  const std::size_t n = size_of(type);
  const std::size_t touched = touched_v1(type);
  const WireGuardKey key = test_key();
  const auto plain = plain_message(type, n);
  auto buffer = plain;
  std::uint8_t random = 0;
  for (auto _ : state) {
    std::memcpy(buffer.data(), plain.data(), touched);
    v1::obfuscate({buffer.data(), n}, key, ++random);
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}

void v1_deobfuscate(benchmark::State& state) {
  const auto type = static_cast<std::uint8_t>(state.range(0));
  const std::size_t n = size_of(type);
  const std::size_t touched = touched_v1(type);
  const WireGuardKey key = test_key();
  auto disguised = plain_message(type, n);
  v1::obfuscate({disguised.data(), n}, key, 0x42);
  auto buffer = disguised;
  for (auto _ : state) {
    std::memcpy(buffer.data(), disguised.data(), touched);
    v1::deobfuscate({buffer.data(), n}, key);
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}

// For a handshake the padding length is drawn by `range(1)`: 0 gives 1 byte, 255 gives 256.
void v2_obfuscate(benchmark::State& state) {
  const auto type = static_cast<std::uint8_t>(state.range(0));
  const std::size_t n = size_of(type);
  const std::size_t touched = touched_v2(type);
  const WireGuardKey key = test_key();
  v2::HandshakeRandom random;
  random.length_draw = static_cast<std::uint8_t>(state.range(1));
  for (std::size_t i = 0; i < random.bytes.size(); ++i)
    random.bytes[i] = static_cast<std::uint8_t>(i);
  const auto plain = plain_message(type, n);
  auto buffer = plain;
  for (auto _ : state) {
    std::memcpy(buffer.data(), plain.data(), touched);
    benchmark::DoNotOptimize(v2::obfuscate(buffer, n, key, random));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}

void v2_deobfuscate(benchmark::State& state) {
  const auto type = static_cast<std::uint8_t>(state.range(0));
  const std::size_t n = size_of(type);
  const std::size_t touched = touched_v2(type);
  const WireGuardKey key = test_key();
  v2::HandshakeRandom random;
  random.length_draw = 99;
  auto disguised = plain_message(type, n);
  const std::size_t sent = v2::obfuscate(disguised, n, key, random);
  auto buffer = disguised;
  for (auto _ : state) {
    std::memcpy(buffer.data(), disguised.data(), touched);
    benchmark::DoNotOptimize(v2::deobfuscate({buffer.data(), sent}, key));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}

// What the outbound v2 loop adds per handshake beyond the transform: the draws from the
// system's random source (a system call each).
void v2_handshake_random_draw(benchmark::State& state) {
  v2::HandshakeRandom random;
  for (auto _ : state) {
    std::array<std::uint8_t, 4> draw{};
    auto drawn = quillon::os::fill_random(draw);
    random.length_draw = draw[0];
    auto padded =
        quillon::os::fill_random({random.bytes.data(), std::size_t{random.length_draw} + 1});
    benchmark::DoNotOptimize(drawn);
    benchmark::DoNotOptimize(padded);
    benchmark::DoNotOptimize(random.bytes.data());
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(restore_only)->ArgName("bytes")->Arg(16)->Arg(32)->Arg(148);
BENCHMARK(v1_obfuscate)->ArgName("type")->Arg(1)->Arg(4);
BENCHMARK(v1_deobfuscate)->ArgName("type")->Arg(1)->Arg(4);
BENCHMARK(v2_obfuscate)
    ->ArgNames({"type", "pad_draw"})
    ->Args({1, 0})
    ->Args({1, 127})
    ->Args({1, 255})
    ->Args({4, 0});
BENCHMARK(v2_deobfuscate)->ArgName("type")->Arg(1)->Arg(4);
BENCHMARK(v2_handshake_random_draw);

}  // namespace
