// SPDX-License-Identifier: MIT
// Every fuzz target of fuzz/targets, built with the regular compiler and without libFuzzer, run
// over its seed corpus and a bounded number of inputs derived from the seeds: a quick check, in
// every test run and under the sanitizers, that the invariants the fuzzers check still hold.
// A broken invariant aborts the test program with the invariant's text.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "fuzz_target.hpp"

namespace quillon::fuzz {

void parse_port(std::span<const std::uint8_t> input);
void parse_fwmark(std::span<const std::uint8_t> input);
void parse_key(std::span<const std::uint8_t> input);
void parse_server(std::span<const std::uint8_t> input);
void lwo_v1(std::span<const std::uint8_t> input);
void lwo_v2(std::span<const std::uint8_t> input);
void frame_reassembly(std::span<const std::uint8_t> input);
void uapi_response(std::span<const std::uint8_t> input);
void netlink_dump(std::span<const std::uint8_t> input);
void admission(std::span<const std::uint8_t> input);
void metrics_request(std::span<const std::uint8_t> input);

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

struct Target {
  const char* name;
  void (*run)(std::span<const std::uint8_t>);
};

void PrintTo(const Target& target, std::ostream* out) {
  *out << target.name;
}

const Target TARGETS[] = {
    {"parse_port", parse_port},
    {"parse_fwmark", parse_fwmark},
    {"parse_key", parse_key},
    {"parse_server", parse_server},
    {"lwo_v1", lwo_v1},
    {"lwo_v2", lwo_v2},
    {"frame_reassembly", frame_reassembly},
    {"uapi_response", uapi_response},
    {"netlink_dump", netlink_dump},
    {"admission", admission},
    {"metrics_request", metrics_request},
};

std::vector<Bytes> read_seeds(const std::filesystem::path& dir) {
  std::vector<Bytes> seeds;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream file(entry.path(), std::ios::binary);
    seeds.emplace_back(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  return seeds;
}

// One of the small changes a fuzzer makes: a byte replaced, inserted or removed, a cut, a
// repeated tail.
Bytes mutate(Bytes input, Generator& random) {
  const auto at = [&](std::size_t size) { return size == 0 ? 0 : random.next() % size; };
  const auto value = static_cast<std::uint8_t>(random.next());
  switch (random.next() % 5) {
    case 0:
      if (!input.empty()) input[at(input.size())] = value;
      break;
    case 1:
      input.insert(input.begin() + static_cast<std::ptrdiff_t>(at(input.size() + 1)), value);
      break;
    case 2:
      if (!input.empty())
        input.erase(input.begin() + static_cast<std::ptrdiff_t>(at(input.size())));
      break;
    case 3:
      input.resize(at(input.size() + 1));
      break;
    default: {
      const Bytes tail(input.begin() + static_cast<std::ptrdiff_t>(at(input.size() + 1)),
                       input.end());
      input.insert(input.end(), tail.begin(), tail.end());
    }
  }
  return input;
}

class FuzzTarget : public ::testing::TestWithParam<Target> {};

TEST_P(FuzzTarget, HoldsItsInvariantsOnItsSeedsAndOnMutationsOfThem) {
  const Target& target = GetParam();
  const auto seeds = read_seeds(std::filesystem::path(QUILLON_FUZZ_CORPUS_DIR) / target.name);
  ASSERT_FALSE(seeds.empty()) << "no seeds for " << target.name;
  for (const auto& seed : seeds) target.run(seed);

  // Bounded in count and in time; each mutation builds on the previous one a few steps deep.
  constexpr std::size_t MUTATIONS = 20000;
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  Generator random(static_cast<std::uint32_t>(std::hash<std::string>{}(target.name)));
  std::size_t tried = 0;
  Bytes input;
  for (; tried < MUTATIONS && std::chrono::steady_clock::now() < deadline; ++tried) {
    if (tried % 8 == 0) input = seeds[random.next() % seeds.size()];
    input = mutate(std::move(input), random);
    target.run(input);
  }
  std::printf("[ replayed ] %s: %zu seeds, %zu mutations\n", target.name, seeds.size(), tried);
  EXPECT_GE(tried, 100u);
}

INSTANTIATE_TEST_SUITE_P(Corpus, FuzzTarget, ::testing::ValuesIn(TARGETS),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quillon::fuzz
