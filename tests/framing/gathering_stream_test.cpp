// SPDX-License-Identifier: MIT
#include "framing/gathering_stream.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <cerrno>
#include <cstdint>
#include <span>
#include <vector>

#include "framing/frame.hpp"
#include "support/loopback.hpp"

namespace quillon::framing {
namespace {

using test::Bytes;
using test::bytes_of;

Bytes bytes_in(const asio::const_buffer& buffer) {
  const auto* data = static_cast<const std::uint8_t*>(buffer.data());
  return Bytes(data, data + buffer.size());
}

TEST(AdvanceBuffers, LeavesWhatAWriteOfNBytesDidNotTakeInPlace) {
  // The frames of "abc", an empty datagram, "de" and another empty datagram as a gathered write
  // offers them, a header and a datagram each: 00 03 | 61 62 63 | 00 00 | | 00 02 | 64 65 |
  // 00 00 |, 13 bytes in 8 buffers.
  const std::vector<Bytes> parts = {{0x00, 0x03}, bytes_of("abc"), {0x00, 0x00}, {},
                                    {0x00, 0x02}, bytes_of("de"),  {0x00, 0x00}, {}};
  const struct {
    const char* name;
    std::size_t written;
    std::vector<Bytes> rest;
  } cases[] = {
      {"nothing written", 0, parts},
      {"within the first buffer",
       1,
       {{0x03}, bytes_of("abc"), {0x00, 0x00}, {}, {0x00, 0x02}, bytes_of("de"), {0x00, 0x00}, {}}},
      {"exactly at the first boundary",
       2,
       {bytes_of("abc"), {0x00, 0x00}, {}, {0x00, 0x02}, bytes_of("de"), {0x00, 0x00}, {}}},
      {"across several buffers, inside one",
       4,
       {bytes_of("c"), {0x00, 0x00}, {}, {0x00, 0x02}, bytes_of("de"), {0x00, 0x00}, {}}},
      // The empty datagram behind the boundary goes with what was written: no write takes a
      // byte of it, and one offered alone would accept nothing.
      {"at the boundary before an empty datagram",
       7,
       {{0x00, 0x02}, bytes_of("de"), {0x00, 0x00}, {}}},
      {"within the last datagram", 10, {bytes_of("e"), {0x00, 0x00}, {}}},
      // An empty buffer further on stays where it is.
      {"at the last frame's boundary", 11, {{0x00, 0x00}, {}}},
      {"everything, the last buffer empty", 13, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<asio::const_buffer> buffers;
    for (const auto& part : parts) buffers.push_back(asio::buffer(part));
    const auto rest = advance_buffers(buffers, c.written);

    std::vector<Bytes> left;
    for (const auto& buffer : rest) left.push_back(bytes_in(buffer));
    EXPECT_EQ(left, c.rest);
    // What is left is the tail of the same buffers, each still ending where its bytes end: the
    // partly written one was trimmed at its front, nothing was copied.
    EXPECT_EQ(rest.data() + rest.size(), buffers.data() + buffers.size());
    for (std::size_t i = 0; i < rest.size(); ++i) {
      const auto& part = parts[parts.size() - rest.size() + i];
      EXPECT_EQ(static_cast<const std::uint8_t*>(rest[i].data()) + rest[i].size(),
                part.data() + part.size());
    }
  }
}

// A loopback connection with a non-blocking writer, as the writers of frames use the stream.
struct Loopback {
  explicit Loopback(bool small_buffers) {
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    if (small_buffers) acceptor.set_option(asio::socket_base::receive_buffer_size(4096));
    writer.connect(acceptor.local_endpoint());
    reader = acceptor.accept();
    if (small_buffers) writer.set_option(asio::socket_base::send_buffer_size(4096));
    writer.non_blocking(true);
  }
  asio::io_context io;
  asio::ip::tcp::socket writer{io};
  asio::ip::tcp::socket reader{io};
};

TEST(GatheringStream, SaysWouldBlockOnAFullStreamAndFailsWithoutTheSignalOnAClosedOne) {
  const Bytes block(64 * 1024, 0x5A);
  const std::vector<asio::const_buffer> frames = {asio::buffer(block), asio::buffer(block)};
  {
    SCOPED_TRACE("full: nobody reads");
    Loopback loopback(true);
    GatheringStream stream(loopback.writer);
    std::error_code error;
    std::size_t written = 1;
    for (int i = 0; i < 1000 && !error; ++i) written = stream.write_some(frames, error);
    EXPECT_EQ(error, asio::error::would_block) << error.message();
    EXPECT_EQ(written, 0u);
  }
  {
    // Without MSG_NOSIGNAL the write after the reset would end this process with SIGPIPE.
    SCOPED_TRACE("closed by the other end");
    Loopback loopback(false);
    loopback.reader.close();
    GatheringStream stream(loopback.writer);
    std::error_code error;
    for (int i = 0; i < 1000 && (!error || error == asio::error::would_block); ++i) {
      stream.write_some(frames, error);
    }
    EXPECT_TRUE(error.value() == EPIPE || error.value() == ECONNRESET) << error.message();
  }
}

}  // namespace
}  // namespace quillon::framing
