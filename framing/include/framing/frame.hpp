// SPDX-License-Identifier: MIT
// The udp-over-tcp frame, as the client program and the server carry datagrams on a TCP stream.
//
// Frame on the stream: the datagram's length L as an unsigned 16-bit big-endian number, then
// the L bytes of the datagram. Nothing else: no magic, version, flags, checksum or padding.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace quillon::framing {

// Each direction owns one buffer of this size. A frame must fit in it whole, header included.
inline constexpr std::size_t FRAME_BUFFER_SIZE = 65535;
inline constexpr std::size_t FRAME_HEADER_SIZE = 2;
// The largest datagram carried, in either direction.
inline constexpr std::size_t MAX_DATAGRAM_SIZE = FRAME_BUFFER_SIZE - FRAME_HEADER_SIZE;

using FrameHeader = std::array<std::uint8_t, FRAME_HEADER_SIZE>;

// The frame header of a datagram of `length` bytes: the length, big-endian.
FrameHeader encode_frame_header(std::uint16_t length);

// The datagram of the first frame at the start of `data` (it lies right behind the two header
// bytes), or nothing when fewer than two bytes are there or the frame is not complete yet.
std::optional<std::span<const std::uint8_t>> take_frame(std::span<const std::uint8_t> data);

// Reassembly of frames read from the stream into one frame buffer. The bytes not yet processed
// ("held") sit at the buffer's start; a read appends behind them; complete frames are then
// taken in order straight from the buffer, and `finish` moves only a trailing partial frame to
// the start. Once the buffer holds FRAME_BUFFER_SIZE bytes without a complete frame (a length
// field of 65534 or 65535), `free_space` is empty: that frame can never complete.
class FrameReassembler {
 public:
  explicit FrameReassembler(std::span<std::uint8_t> buffer) : buffer_(buffer) {}

  // Where the next read goes: the buffer behind the held bytes.
  std::span<std::uint8_t> free_space() const { return buffer_.subspan(held_); }
  // Adds `count` bytes just read into free_space() to the held bytes.
  void commit(std::size_t count) { held_ += count; }
  // The datagram of the next complete frame among the held bytes, in order of arrival.
  std::optional<std::span<const std::uint8_t>> next_frame();
  // Ends one round of next_frame(): moves the trailing partial frame, if any, to the buffer's
  // start and returns how many bytes the taken frames processed.
  std::size_t finish();

  std::size_t held() const { return held_; }

 private:
  std::span<std::uint8_t> buffer_;
  std::size_t held_ = 0;
  std::size_t cursor_ = 0;
};

}  // namespace quillon::framing
