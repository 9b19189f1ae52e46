// SPDX-License-Identifier: MIT
// Frame reassembly on the stream side of udp-over-tcp: one step over a full frame buffer of
// back-to-back frames (as one large TCP read leaves it), and the frame codec on its own. The
// step leaves a buffer of whole frames unchanged, so it repeats without refilling.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <span>
#include <vector>

#include "framing/frame.hpp"

namespace {

namespace framing = quillon::framing;

// As many whole frames of `size`-byte datagrams as fit in one frame buffer; returns how many.
std::size_t fill_frames(std::vector<std::uint8_t>& buffer, std::size_t size, std::size_t& held) {
  std::size_t count = 0;
  held = 0;
  while (held + framing::FRAME_HEADER_SIZE + size <= buffer.size()) {
    buffer[held] = static_cast<std::uint8_t>(size >> 8);
    buffer[held + 1] = static_cast<std::uint8_t>(size);
    for (std::size_t i = 0; i < size; ++i) buffer[held + 2 + i] = static_cast<std::uint8_t>(i);
    held += framing::FRAME_HEADER_SIZE + size;
    ++count;
  }
  return count;
}

void reassemble_full_buffer(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> buffer(framing::FRAME_BUFFER_SIZE);
  std::size_t held = 0;
  const std::size_t frames = fill_frames(buffer, size, held);
  for (auto _ : state) {
    std::size_t bytes = 0;
    framing::FrameReassembler reassembler(buffer);
    reassembler.commit(held);
    while (const auto datagram = reassembler.next_frame()) bytes += datagram->size();
    const std::size_t processed = reassembler.finish();
    benchmark::DoNotOptimize(bytes);
    benchmark::DoNotOptimize(processed);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(frames));
  state.counters["frames"] = static_cast<double>(frames);
  state.counters["per_frame"] = benchmark::Counter(
      static_cast<double>(frames),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void take_one_frame(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> buffer(framing::FRAME_BUFFER_SIZE);
  std::size_t held = 0;
  fill_frames(buffer, size, held);
  const std::span<const std::uint8_t> data(buffer.data(), held);
  for (auto _ : state) {
    auto frame = framing::take_frame(data);
    benchmark::DoNotOptimize(frame);
  }
  state.SetItemsProcessed(state.iterations());
}

void encode_frame_header(benchmark::State& state) {
  const auto size = static_cast<std::uint16_t>(state.range(0));
  for (auto _ : state) {
    auto header = framing::encode_frame_header(size);
    benchmark::DoNotOptimize(header);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(reassemble_full_buffer)->ArgName("size")->Arg(64)->Arg(1420)->Arg(8192);
BENCHMARK(take_one_frame)->ArgName("size")->Arg(1420);
BENCHMARK(encode_frame_header)->ArgName("size")->Arg(1420);

}  // namespace
