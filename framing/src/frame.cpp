// SPDX-License-Identifier: MIT
#include "framing/frame.hpp"

#include <cstring>

namespace quillon::framing {

FrameHeader encode_frame_header(std::uint16_t length) {
  return {static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length & 0xFF)};
}

std::optional<std::span<const std::uint8_t>> take_frame(std::span<const std::uint8_t> data) {
  if (data.size() < FRAME_HEADER_SIZE) return std::nullopt;
  const std::size_t length = (std::size_t{data[0]} << 8) | data[1];
  // The size check above keeps this subtraction from wrapping; a length field of zero passes and
  // yields an empty datagram, not nullopt.
  if (data.size() - FRAME_HEADER_SIZE < length) return std::nullopt;
  return data.subspan(FRAME_HEADER_SIZE, length);
}

std::optional<std::span<const std::uint8_t>> FrameReassembler::next_frame() {
  const auto unprocessed = std::span<const std::uint8_t>(buffer_).subspan(cursor_, held_ - cursor_);
  const auto datagram = take_frame(unprocessed);
  if (!datagram) return std::nullopt;
  // The returned span points into the buffer, so use it before finish() or a later read can
  // overwrite its bytes.
  cursor_ += FRAME_HEADER_SIZE + datagram->size();
  return datagram;
}

std::size_t FrameReassembler::finish() {
  const std::size_t processed = cursor_;
  // With 10 bytes held and 4 processed, 6 bytes move from offset 4 to 0; the ranges overlap, which
  // memmove allows.
  if (processed > 0 && processed < held_) {
    std::memmove(buffer_.data(), buffer_.data() + processed, held_ - processed);
  }
  held_ -= processed;
  cursor_ = 0;
  return processed;
}

}  // namespace quillon::framing
