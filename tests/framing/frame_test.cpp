// SPDX-License-Identifier: MIT
#include "framing/frame.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "support/loopback.hpp"

namespace quillon::framing {
namespace {

using test::Bytes;
using test::bytes_of;
using test::frame_of;
using test::pattern;

// A frame: the header of the datagram's length, then the datagram.
Bytes encode(const Bytes& datagram) {
  const auto header = encode_frame_header(static_cast<std::uint16_t>(datagram.size()));
  Bytes frame(header.begin(), header.end());
  frame.insert(frame.end(), datagram.begin(), datagram.end());
  return frame;
}

TEST(FrameCodec, PutsTheBigEndianLengthInFrontOfTheDatagram) {
  // "hello" is 5 bytes: length 0x0005 as 00 05, then 68 65 6C 6C 6F.
  EXPECT_EQ(encode(bytes_of("hello")), (Bytes{0x00, 0x05, 0x68, 0x65, 0x6C, 0x6C, 0x6F}));
  // An empty datagram is the header alone: length 0 as 00 00.
  EXPECT_EQ(encode({}), (Bytes{0x00, 0x00}));
  // 300 = 0x012C: the high byte goes first.
  const Bytes medium = encode(Bytes(300, 0x5A));
  ASSERT_EQ(medium.size(), 302u);
  EXPECT_EQ(medium[0], 0x01);
  EXPECT_EQ(medium[1], 0x2C);
}

TEST(FrameCodec, TheLargestDatagramFillsTheWholeFrameBuffer) {
  // 65533 = 0xFFFD: header FF FD, and 2 + 65533 = 65535 bytes, the frame buffer's size.
  const Bytes datagram = pattern(65533, 7);
  const Bytes frame = encode(datagram);
  ASSERT_EQ(frame.size(), 65535u);
  EXPECT_EQ(frame[0], 0xFF);
  EXPECT_EQ(frame[1], 0xFD);
  EXPECT_TRUE(std::equal(datagram.begin(), datagram.end(), frame.begin() + 2));
}

TEST(TakeFrame, FindsAFrameOnlyWhenItIsComplete) {
  struct Case {
    const char* name;
    Bytes data;
    std::optional<Bytes> datagram;  // nothing: no complete frame
    Bytes rest;
  };
  const Case cases[] = {
      {"no bytes", {}, std::nullopt, {}},
      {"one length byte", {0x00}, std::nullopt, {}},
      {"header of an empty datagram", {0x00, 0x00}, Bytes{}, {}},
      {"empty datagram then more", {0x00, 0x00, 0x07}, Bytes{}, {0x07}},
      {"header without its bytes", {0x00, 0x03}, std::nullopt, {}},
      {"one byte short", {0x00, 0x03, 0x61, 0x62}, std::nullopt, {}},
      {"exactly one frame", {0x00, 0x03, 0x61, 0x62, 0x63}, bytes_of("abc"), {}},
      {"frame then part of the next",
       {0x00, 0x01, 0x7A, 0x00, 0x05, 0x68},
       Bytes{0x7A},
       {0x00, 0x05, 0x68}},
      // Length 0x0100 = 256 read big-endian, not 1 (little-endian would be 0x0001).
      {"big-endian length", {0x01, 0x00, 0x41}, std::nullopt, {}},
      {"length 65535 can never complete here", {0xFF, 0xFF, 0x00, 0x00}, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto datagram = take_frame(c.data);
    ASSERT_EQ(datagram.has_value(), c.datagram.has_value());
    if (!datagram) continue;
    EXPECT_EQ(Bytes(datagram->begin(), datagram->end()), *c.datagram);
    // In place, right behind the header: what follows it starts the next frame.
    EXPECT_EQ(datagram->data(), c.data.data() + FRAME_HEADER_SIZE);
    const auto rest = std::span(c.data).subspan(FRAME_HEADER_SIZE + datagram->size());
    EXPECT_EQ(Bytes(rest.begin(), rest.end()), c.rest);
  }
}

// Takes every complete frame among the held bytes, as the TCP-to-UDP direction does after a read.
std::vector<Bytes> take_all(FrameReassembler& frames) {
  std::vector<Bytes> datagrams;
  while (const auto datagram = frames.next_frame())
    datagrams.emplace_back(datagram->begin(), datagram->end());
  return datagrams;
}

// Appends `bytes` behind the held bytes, as a read does.
void read_into(FrameReassembler& frames, std::span<const std::uint8_t> bytes) {
  std::copy(bytes.begin(), bytes.end(), frames.free_space().begin());
  frames.commit(bytes.size());
}

TEST(FrameReassembly, TakesFramesInOrderAndKeepsOnlyTheTrailingPartialFrame) {
  Bytes buffer(FRAME_BUFFER_SIZE);
  FrameReassembler frames(buffer);
  // "abc", an empty datagram, "z", then the first three bytes of "pqrs"'s frame.
  const Bytes stream = {0x00, 0x03, 'a',  'b',  'c', 0x00, 0x00, 0x00,
                        0x01, 'z',  0x00, 0x04, 'p', 'q',  'r',  's'};
  read_into(frames, std::span(stream).first(13));
  EXPECT_EQ(take_all(frames), (std::vector<Bytes>{bytes_of("abc"), {}, bytes_of("z")}));
  EXPECT_EQ(frames.finish(), 10u);
  // The partial frame (00 04 70) now starts the buffer, and the next read goes behind it.
  EXPECT_EQ(frames.held(), 3u);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 3), (Bytes{0x00, 0x04, 'p'}));
  EXPECT_EQ(frames.free_space().data(), buffer.data() + 3);

  // The rest arrives behind it and completes it.
  read_into(frames, std::span(stream).subspan(13));
  EXPECT_EQ(take_all(frames), (std::vector<Bytes>{bytes_of("pqrs")}));
  EXPECT_EQ(frames.finish(), 6u);
  EXPECT_EQ(frames.held(), 0u);
}

TEST(FrameReassembly, ReportsNothingProcessedAndMovesNothingWhileTheFirstFrameIsIncomplete) {
  Bytes buffer(FRAME_BUFFER_SIZE);
  FrameReassembler frames(buffer);
  read_into(frames, Bytes{0x00, 0x09, 0x41});
  EXPECT_FALSE(frames.next_frame());
  EXPECT_EQ(frames.finish(), 0u);
  EXPECT_EQ(frames.held(), 3u);
  EXPECT_EQ(buffer[2], 0x41);
}

TEST(FrameReassembly, LeavesNoRoomForAFrameThatCannotFitTheBuffer) {
  for (const std::uint16_t length : {std::uint16_t{65534}, std::uint16_t{65535}}) {
    SCOPED_TRACE(length);
    Bytes buffer(FRAME_BUFFER_SIZE);
    FrameReassembler frames(buffer);
    buffer[0] = static_cast<std::uint8_t>(length >> 8);
    buffer[1] = static_cast<std::uint8_t>(length & 0xFF);
    frames.commit(FRAME_BUFFER_SIZE);
    EXPECT_FALSE(frames.next_frame());
    EXPECT_EQ(frames.finish(), 0u);
    EXPECT_TRUE(frames.free_space().empty());
  }
}

TEST(FrameReassembly, CarriesAStreamCutAtEveryPossiblePoint) {
  // Three frames, the middle one empty, cut into two reads at every offset.
  const Bytes first = pattern(40, 1);
  const Bytes last = pattern(17, 2);
  Bytes stream = frame_of(first);
  const Bytes empty_frame = frame_of({});
  const Bytes last_frame = frame_of(last);
  stream.insert(stream.end(), empty_frame.begin(), empty_frame.end());
  stream.insert(stream.end(), last_frame.begin(), last_frame.end());

  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    SCOPED_TRACE(cut);
    Bytes buffer(FRAME_BUFFER_SIZE);
    FrameReassembler frames(buffer);
    std::vector<Bytes> emitted;
    for (const auto& [from, to] : {std::pair{std::size_t{0}, cut}, std::pair{cut, stream.size()}}) {
      auto room = frames.free_space();
      std::copy(stream.begin() + static_cast<std::ptrdiff_t>(from),
                stream.begin() + static_cast<std::ptrdiff_t>(to), room.begin());
      frames.commit(to - from);
      while (auto d = frames.next_frame()) emitted.emplace_back(d->begin(), d->end());
      frames.finish();
    }
    EXPECT_EQ(emitted, (std::vector<Bytes>{first, {}, last}));
    EXPECT_EQ(frames.held(), 0u);
  }
}

}  // namespace
}  // namespace quillon::framing
