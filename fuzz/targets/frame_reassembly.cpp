// SPDX-License-Identifier: MIT
// Frame reassembly of the TCP-to-UDP direction, fed a stream cut at arbitrary points, against
// the frame format read straight off the whole stream: frames are a 16-bit big-endian length
// and that many bytes, one after another. Every complete frame that fits the buffer with its
// header is delivered once, in order, as a span inside the buffer; the first frame that is
// incomplete at the end of the stream, or too large for the buffer, ends delivery: the
// direction then sees the end of the stream, or a full buffer that leaves no room for a read.
#include <algorithm>
#include <cstring>
#include <vector>

#include "framing/frame.hpp"
#include "fuzz_target.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using quillon::framing::FRAME_HEADER_SIZE;

struct Expected {
  std::vector<std::span<const std::uint8_t>> frames;  // inside the stream
  std::size_t undelivered_from = 0;  // where the first frame that is not delivered starts
};

Expected read_frames(const Bytes& stream, std::size_t buffer_size) {
  Expected expected;
  std::size_t at = 0;
  while (stream.size() - at >= FRAME_HEADER_SIZE) {
    const std::size_t length = (std::size_t{stream[at]} << 8) | stream[at + 1];
    if (FRAME_HEADER_SIZE + length > buffer_size) break;  // can never complete
    if (stream.size() - at - FRAME_HEADER_SIZE < length) break;
    expected.frames.push_back(std::span(stream).subspan(at + FRAME_HEADER_SIZE, length));
    at += FRAME_HEADER_SIZE + length;
  }
  expected.undelivered_from = at;
  return expected;
}

// Bounds that keep one input fast: the generated stream's length, and the number of reads cut
// at random (the reads after them take all the room there is).
constexpr std::size_t MAX_STREAM = 256 * 1024;
constexpr std::size_t MAX_READS = 4096;

// The stream, from the input: either its raw bytes, or frames described by it (length classes
// from empty to beyond the buffer, contents generated) with the rest of the input behind them.
// Kept from one input to the next: the stream is test data, not under test, and building it
// afresh each time would cost more than the reassembly.
const Bytes& make_stream(quillon::fuzz::Input& in, bool raw) {
  static Bytes stream = [] {
    Bytes reserved;
    reserved.reserve(2 * MAX_STREAM);
    return reserved;
  }();
  stream.clear();
  if (raw) {
    const auto rest = in.rest();
    stream.assign(rest.begin(), rest.end());
    return stream;
  }
  quillon::fuzz::Generator content(in.u16());
  std::size_t frames = in.byte() % 32;
  while (frames-- > 0 && in.remaining() > 0) {
    const std::uint8_t kind = in.byte();
    std::size_t length = kind;
    if (kind >= 0xF0)
      length = in.u16();  // any length, bogus ones included
    else if (kind >= 0xE0)
      length = 65533 - kind % 4;  // around the largest that fits
    stream.push_back(static_cast<std::uint8_t>(length >> 8));
    stream.push_back(static_cast<std::uint8_t>(length & 0xFF));
    const std::size_t start = stream.size();
    stream.resize(start + length);
    for (std::size_t i = start; i < stream.size(); i += 4) {
      const std::uint32_t word = content.next();
      std::memcpy(stream.data() + i, &word, std::min<std::size_t>(4, stream.size() - i));
    }
    if (stream.size() >= MAX_STREAM) break;
  }
  const auto tail = in.rest();
  stream.insert(stream.end(), tail.begin(), tail.end());
  return stream;
}

}  // namespace

QUILLON_FUZZ_TARGET(frame_reassembly) {
  quillon::fuzz::Input in(input);
  const std::uint8_t mode = in.byte();
  // The direction's buffer, or a small one that makes full buffers and oversized frames common.
  const std::size_t buffer_size =
      mode & 1 ? quillon::framing::FRAME_BUFFER_SIZE : FRAME_HEADER_SIZE + in.byte();
  const std::uint32_t largest_cut = 1u << (in.byte() % 17);  // reads of 1 byte to 64 KiB
  quillon::fuzz::Generator cuts(in.u32());
  const Bytes& stream = make_stream(in, mode & 4);

  // take_frame alone on the whole stream: the datagram lies right behind its header, as long as
  // the length field says, and within the input.
  if (const auto datagram = quillon::framing::take_frame(stream)) {
    FUZZ_CHECK(datagram->data() == stream.data() + FRAME_HEADER_SIZE);
    FUZZ_CHECK(datagram->size() == ((std::size_t{stream[0]} << 8) | stream[1]));
    FUZZ_CHECK(FRAME_HEADER_SIZE + datagram->size() <= stream.size());
  }

  // The direction's loop, with reads of arbitrary sizes standing in for the socket.
  Bytes buffer(buffer_size);
  const auto inside = [&](std::span<const std::uint8_t> frame) {
    return frame.data() >= buffer.data() &&
           frame.data() + frame.size() <= buffer.data() + buffer.size();
  };
  const Expected expected = read_frames(stream, buffer_size);
  std::size_t delivered = 0;
  // Each delivered frame is the next one the format expects, and lies inside the buffer.
  const auto deliver = [&](std::span<const std::uint8_t> frame) {
    FUZZ_CHECK(inside(frame));
    FUZZ_CHECK(delivered < expected.frames.size());
    const auto want = expected.frames[delivered++];
    FUZZ_CHECK(frame.size() == want.size());
    FUZZ_CHECK(frame.empty() || std::memcmp(frame.data(), want.data(), frame.size()) == 0);
  };
  std::size_t reads = 0;  // past MAX_READS, every read takes all the room there is
  std::size_t read = 0;   // stream bytes handed to the buffer
  std::size_t held = 0;
  bool full = false;
  quillon::framing::FrameReassembler frames(buffer);
  for (;;) {
    const auto room = frames.free_space();
    if (room.empty()) {
      full = true;
      break;
    }
    if (read == stream.size()) break;  // end of the stream
    const std::size_t cut = ++reads > MAX_READS ? room.size() : 1 + cuts.next() % largest_cut;
    const std::size_t count = std::min({cut, room.size(), stream.size() - read});
    std::memcpy(room.data(), stream.data() + read, count);
    read += count;
    frames.commit(count);
    while (const auto frame = frames.next_frame()) deliver(*frame);
    const std::size_t processed = frames.finish();
    FUZZ_CHECK(held + count == processed + frames.held());
    held = frames.held();
    FUZZ_CHECK(held <= buffer_size);
  }

  FUZZ_CHECK(delivered == expected.frames.size());
  // What stays behind is the undelivered rest, as far as the buffer holds it, at its start.
  const std::size_t rest = stream.size() - expected.undelivered_from;
  FUZZ_CHECK(full == (rest >= buffer_size));
  FUZZ_CHECK(held == std::min(rest, buffer_size));
  FUZZ_CHECK(read == expected.undelivered_from + held);
  FUZZ_CHECK(std::equal(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(held),
                        stream.begin() + static_cast<std::ptrdiff_t>(expected.undelivered_from)));
}
