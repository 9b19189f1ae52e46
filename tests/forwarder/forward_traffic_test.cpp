#include "forwarder/forward_traffic.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "loopback_fixture.hpp"
#include "platform/os_error.hpp"

namespace quillon::forwarder {
namespace {

using namespace std::chrono_literals;
using test::Bytes;
using test::bytes_of;
using test::frame_of;
using test::pattern;

// ---------------------------------------------------------------------------------------------
// Frame codec

// A frame built in place: the datagram already sits behind the two header bytes.
Bytes encode(const Bytes& datagram) {
  Bytes buffer(FRAME_HEADER_SIZE + datagram.size(), 0xAA);
  std::copy(datagram.begin(), datagram.end(), buffer.begin() + FRAME_HEADER_SIZE);
  const auto frame = encode_frame_in_place(buffer, static_cast<std::uint16_t>(datagram.size()));
  return Bytes(frame.begin(), frame.end());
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
  EXPECT_EQ(MAX_DATAGRAM_SIZE, 65533u);
  EXPECT_EQ(FRAME_BUFFER_SIZE, 65535u);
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
    const auto frame = take_frame(c.data);
    ASSERT_EQ(frame.has_value(), c.datagram.has_value());
    if (!frame) continue;
    EXPECT_EQ(Bytes(frame->datagram.begin(), frame->datagram.end()), *c.datagram);
    EXPECT_EQ(Bytes(frame->rest.begin(), frame->rest.end()), c.rest);
  }
}

TEST(FrameReassembly, EmitsFramesInOrderAndKeepsOnlyTheTrailingPartialFrame) {
  Bytes buffer(FRAME_BUFFER_SIZE);
  // "abc", an empty datagram, "z", then the first three bytes of "pqrs"'s frame.
  const Bytes stream = {0x00, 0x03, 'a',  'b',  'c', 0x00, 0x00, 0x00,
                        0x01, 'z',  0x00, 0x04, 'p', 'q',  'r',  's'};
  std::copy(stream.begin(), stream.begin() + 13, buffer.begin());

  std::vector<Bytes> emitted;
  const auto emit = [&](std::span<const std::uint8_t> d) {
    emitted.emplace_back(d.begin(), d.end());
  };
  const std::size_t processed = reassemble_frames(buffer, 13, emit);
  EXPECT_EQ(processed, 10u);
  EXPECT_EQ(emitted, (std::vector<Bytes>{bytes_of("abc"), {}, bytes_of("z")}));
  // The partial frame (00 04 70) now starts the buffer.
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 3), (Bytes{0x00, 0x04, 'p'}));

  // The rest arrives behind it and completes it.
  std::copy(stream.begin() + 13, stream.end(), buffer.begin() + 3);
  emitted.clear();
  EXPECT_EQ(reassemble_frames(buffer, 6, emit), 6u);
  EXPECT_EQ(emitted, (std::vector<Bytes>{bytes_of("pqrs")}));
}

TEST(FrameReassembly, ReportsNothingProcessedAndMovesNothingWhileTheFirstFrameIsIncomplete) {
  Bytes buffer(FRAME_BUFFER_SIZE);
  buffer[0] = 0x00;
  buffer[1] = 0x09;
  buffer[2] = 0x41;
  int calls = 0;
  EXPECT_EQ(reassemble_frames(buffer, 3, [&](auto) { ++calls; }), 0u);
  EXPECT_EQ(calls, 0);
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

// ---------------------------------------------------------------------------------------------
// Errors

TEST(ForwardErrors, ChainTheContextMessageAndItsCause) {
  const Context timeout{"Timeout while reading from TCP",
                        make_error_code(ForwardErrc::DeadlineElapsed)};
  EXPECT_EQ(chained_error_text(timeout),
            "Timeout while reading from TCP\nCaused by: deadline has elapsed");
  EXPECT_EQ(timeout.display(), "Timeout while reading from TCP");

  const Context reset{"Failed reading from TCP",
                      std::error_code(ECONNRESET, std::system_category())};
  EXPECT_EQ(chained_error_text(reset),
            "Failed reading from TCP\nCaused by: Connection reset by peer (os error 104)");
  EXPECT_EQ(reset.debug(),
            "Context { msg: \"Failed reading from TCP\", inner: \"Connection reset by peer (os "
            "error 104)\" }");

  const Context zero{"Failed writing to TCP", make_error_code(ForwardErrc::WriteZero)};
  EXPECT_EQ(chained_error_text(zero), "Failed writing to TCP\nCaused by: write zero");

  EXPECT_EQ(cause_text(os::errno_name_error(EPERM)), "EPERM: Operation not permitted");
  EXPECT_EQ(os::errno_name_error(EPERM), std::errc::operation_not_permitted);
}

// A stream whose writes accept nothing, and one that takes at most 3 bytes per write.
struct StingyStream {
  asio::any_io_executor executor;
  std::size_t per_write = 0;
  Bytes* written = nullptr;

  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
        [this, buffers](auto handler) {
          const auto* data = static_cast<const std::uint8_t*>(buffers.data());
          const std::size_t n = std::min(per_write, buffers.size());
          if (written != nullptr) written->insert(written->end(), data, data + n);
          asio::post(executor, [h = std::move(handler), n]() mutable { h(std::error_code{}, n); });
        },
        token);
  }
};

asio::awaitable<void> write_into(StingyStream& stream, Bytes data, std::error_code* result) {
  *result = co_await write_all(stream, data);
}

TEST(WriteAll, ContinuesPartialWritesAndFailsWithWriteZeroWhenNothingIsAccepted) {
  asio::io_context io;
  Bytes written;
  StingyStream partial{io.get_executor(), 3, &written};
  StingyStream zero{io.get_executor(), 0, nullptr};
  std::error_code partial_result = make_error_code(ForwardErrc::WriteZero);
  std::error_code zero_result;
  const Bytes frame = frame_of(bytes_of("hello"));
  asio::co_spawn(io, write_into(partial, frame, &partial_result), asio::detached);
  asio::co_spawn(io, write_into(zero, frame, &zero_result), asio::detached);
  io.run_for(5s);
  EXPECT_FALSE(partial_result);
  EXPECT_EQ(written, frame);
  EXPECT_EQ(zero_result, make_error_code(ForwardErrc::WriteZero));
  EXPECT_EQ(cause_text(zero_result), "write zero");
}

// ---------------------------------------------------------------------------------------------
// Forwarding against a loopback server

using log::Level;
using test::ForwarderRun;
using test::receive_datagram;
using test::send_datagram;
using test::TcpServer;

// A client on 127.0.0.1 whose first datagram has opened the forwarder's connection to the
// server; the server has read that first frame.
class Forwarding : public ::testing::Test {
 protected:
  void start(TcpSocketOptions options = test::plain_options()) {
    log_ = &test::capture_log(Level::Trace);
    forwarder_.emplace(server_.endpoint(), options);
    client_ = test::udp_socket();
    send_datagram(client_.get(), forwarder_->port(), bytes_of("hello"));
    connection_ = server_.accept();
    ASSERT_GE(connection_.get(), 0);
    ASSERT_EQ(test::read_bytes(connection_.get(), 7),
              (Bytes{0x00, 0x05, 0x68, 0x65, 0x6C, 0x6C, 0x6F}));
  }

  void server_writes(const Bytes& bytes) { test::write_bytes(connection_.get(), bytes); }
  std::optional<Bytes> client_receives(std::chrono::milliseconds timeout = 2s) {
    return receive_datagram(client_.get(), timeout);
  }
  std::vector<std::string> error_lines() const { return log_->messages(Level::Error); }
  bool logged(std::string_view message) const { return log_->contains(message); }
  // The trace lines of a batch of client datagrams follow its one gathered write, so they may
  // come just after the server has read the frames.
  bool logged_soon(std::string_view message) const {
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (!logged(message)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  TcpServer server_;
  test::CapturingLogger* log_ = nullptr;
  std::optional<ForwarderRun> forwarder_;
  test::Fd client_;
  test::Fd connection_;
};

// A direction that throws (here from its trace line, as an allocation failure would from any
// step) fails like any other: its error line, and the end of the whole forwarding.
TEST_F(Forwarding, ADirectionThatThrowsEndsTheForwardingWithItsErrorLine) {
  const struct {
    const char* trace;
    bool client_sends;
    const char* line;
  } cases[] = {
      {"Forwarded 2 bytes UDP->TCP", true,
       "Error: Failed forwarding UDP->TCP\nCaused by: injected failure"},
      {"Forwarded 2 bytes TCP->UDP", false,
       "Error: Failed forwarding TCP->UDP\nCaused by: injected failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.trace);
    start();
    log_->throw_once_on(c.trace);
    if (c.client_sends) {
      send_datagram(client_.get(), forwarder_->port(), bytes_of("hi"));
    } else {
      server_writes(test::frame_of(bytes_of("hi")));
    }
    const auto ended = forwarder_->wait();
    ASSERT_TRUE(ended.has_value()) << "the other direction went on";
    EXPECT_TRUE(ended->has_value());
    // The frame was written before its trace line threw.
    if (c.client_sends) {
      EXPECT_EQ(test::read_bytes(connection_.get(), 4), test::frame_of(bytes_of("hi")));
    }
    EXPECT_TRUE(test::sees_end_of_stream(connection_.get()));
    EXPECT_EQ(error_lines(), std::vector<std::string>{c.line});
    forwarder_.reset();
  }
}

TEST_F(Forwarding, CarriesClientDatagramsAsFramesInOrder) {
  start();
  // Empty datagram: 00 00. 65507 bytes (the largest over IPv4) = 0xFFE3: FF E3 and the bytes.
  const Bytes largest = pattern(65507, 3);
  send_datagram(client_.get(), forwarder_->port(), {});
  send_datagram(client_.get(), forwarder_->port(), largest);
  send_datagram(client_.get(), forwarder_->port(), bytes_of("z"));
  EXPECT_EQ(test::read_bytes(connection_.get(), 2), (Bytes{0x00, 0x00}));
  const Bytes frame = test::read_bytes(connection_.get(), 65509);
  ASSERT_EQ(frame.size(), 65509u);
  EXPECT_EQ(frame[0], 0xFF);
  EXPECT_EQ(frame[1], 0xE3);
  EXPECT_TRUE(std::equal(largest.begin(), largest.end(), frame.begin() + 2));
  EXPECT_EQ(test::read_bytes(connection_.get(), 3), (Bytes{0x00, 0x01, 'z'}));
  EXPECT_TRUE(logged_soon("Forwarded 65507 bytes UDP->TCP"));
  EXPECT_TRUE(logged_soon("Forwarded 0 bytes UDP->TCP"));
}

TEST_F(Forwarding, CompletesAFrameSplitAcrossReadsAndSendsItOnce) {
  start();
  // Pieces written apart: one length byte, the other length byte with part of the datagram,
  // the rest. Nothing may reach the client before the last piece.
  server_writes({0x00});
  EXPECT_FALSE(client_receives(100ms));
  server_writes({0x05, 'h', 'e'});
  EXPECT_FALSE(client_receives(100ms));
  server_writes({'l', 'l', 'o'});
  EXPECT_EQ(client_receives(), bytes_of("hello"));
  EXPECT_FALSE(client_receives(100ms));
  EXPECT_TRUE(logged("Forwarded 5 bytes TCP->UDP"));
}

TEST_F(Forwarding, DeliversSeveralFramesOfOneReadInOrderIncludingAnEmptyDatagram) {
  start();
  // "abc", an empty datagram, "z", and the first part of "pqrs" in one write.
  server_writes({0x00, 0x03, 'a', 'b', 'c', 0x00, 0x00, 0x00, 0x01, 'z', 0x00, 0x04, 'p'});
  EXPECT_EQ(client_receives(), bytes_of("abc"));
  EXPECT_EQ(client_receives(), Bytes{});
  EXPECT_EQ(client_receives(), bytes_of("z"));
  EXPECT_FALSE(client_receives(100ms));
  server_writes({'q', 'r', 's'});
  EXPECT_EQ(client_receives(), bytes_of("pqrs"));
  EXPECT_TRUE(error_lines().empty());
}

TEST_F(Forwarding, CarriesBurstsLongerThanABatchInOrderBothWays) {
  start();
  // Twice a batch and more, the empty datagram among them: the client's go out as frames in
  // the order sent, and the frames of one write of the server reach the client in order.
  constexpr std::uint32_t COUNT = 150;
  const auto datagram = [](std::uint32_t i) { return pattern(i % 21, i); };
  Bytes expected_stream;
  for (std::uint32_t i = 0; i < COUNT; ++i) {
    send_datagram(client_.get(), forwarder_->port(), datagram(i));
    const Bytes frame = frame_of(datagram(i));
    expected_stream.insert(expected_stream.end(), frame.begin(), frame.end());
  }
  EXPECT_EQ(test::read_bytes(connection_.get(), expected_stream.size()), expected_stream);

  server_writes(expected_stream);
  for (std::uint32_t i = 0; i < COUNT; ++i) {
    ASSERT_EQ(client_receives(), datagram(i)) << "datagram " << i;
  }
  EXPECT_FALSE(client_receives(100ms));
  EXPECT_TRUE(error_lines().empty());
}

TEST_F(Forwarding, DropsAPartialFrameAtTheServersCloseWithoutAnErrorLine) {
  start();
  server_writes({0x00, 0x05, 'h', 'e'});
  connection_.reset();
  const auto result = forwarder_->wait();
  ASSERT_TRUE(result.has_value()) << "run did not end";
  EXPECT_TRUE(result->has_value());
  EXPECT_FALSE(client_receives(100ms));
  EXPECT_TRUE(logged("TCP socket closed"));
  EXPECT_TRUE(error_lines().empty());
  EXPECT_TRUE(
      logged("Closing forwarding for 127.0.0.1:" + std::to_string(test::local_port(client_.get())) +
             "/UDP <-> 127.0.0.1:" + std::to_string(server_.port()) + "/TCP"));
}

TEST_F(Forwarding, EndsLikeAtTheEndOfTheStreamWhenALengthFieldCannotFitTheBuffer) {
  for (const std::uint16_t length : {std::uint16_t{65534}, std::uint16_t{65535}}) {
    SCOPED_TRACE(length);
    start();
    // The header and 65533 bytes fill the 65535-byte buffer without completing the frame.
    Bytes bytes = pattern(65535, length);
    bytes[0] = static_cast<std::uint8_t>(length >> 8);
    bytes[1] = static_cast<std::uint8_t>(length & 0xFF);
    server_writes(bytes);
    const auto result = forwarder_->wait();
    ASSERT_TRUE(result.has_value()) << "run did not end";
    EXPECT_TRUE(result->has_value());
    EXPECT_TRUE(logged("TCP socket closed"));
    EXPECT_TRUE(error_lines().empty());
    EXPECT_FALSE(client_receives(100ms));
    // The client-to-server direction was cancelled: the server sees the end of the stream.
    EXPECT_TRUE(test::sees_end_of_stream(connection_.get()));
    forwarder_.reset();
  }
}

TEST_F(Forwarding, ReadsTheLargestFrameWholeAndEndsWhenItsDatagramCannotBeSent) {
  start();
  // 65507 bytes is the largest UDP payload over IPv4: delivered.
  const Bytes largest = pattern(65507, 9);
  server_writes(frame_of(largest));
  EXPECT_EQ(client_receives(), largest);
  // 65533 bytes fill the whole buffer as one frame, but no IPv4 datagram is that large.
  server_writes(frame_of(pattern(65533, 10)));
  const auto result = forwarder_->wait();
  ASSERT_TRUE(result.has_value()) << "run did not end";
  EXPECT_TRUE(result->has_value());
  EXPECT_EQ(error_lines(),
            std::vector<std::string>{
                "Error: Failed writing to UDP\nCaused by: Message too long (os error 90)"});
  EXPECT_TRUE(test::sees_end_of_stream(connection_.get()));
}

TEST_F(Forwarding, EndsWhenTheConnectedClientRefusesDatagrams) {
  start();
  // The client's port closes; the system reports the refusal for the datagram sent to it.
  client_.reset();
  server_writes(frame_of(bytes_of("anyone?")));
  const auto result = forwarder_->wait();
  ASSERT_TRUE(result.has_value()) << "run did not end";
  ASSERT_EQ(error_lines().size(), 1u);
  EXPECT_TRUE(error_lines()[0] ==
                  "Error: Failed reading from UDP\nCaused by: Connection refused (os error 111)" ||
              error_lines()[0] ==
                  "Error: Failed writing to UDP\nCaused by: Connection refused (os error 111)")
      << error_lines()[0];
}

TEST_F(Forwarding, EndsWithTheTimeoutChainWhenTheServerStaysSilentLongerThanTheReadTimeout) {
  auto options = test::plain_options();
  options.read_timeout = std::chrono::milliseconds(500);
  start(options);
  // Frames more often than the timeout keep the direction alive well past it.
  const auto started = std::chrono::steady_clock::now();
  for (std::uint32_t i = 0; i < 8; ++i) {
    std::this_thread::sleep_for(100ms);
    server_writes(frame_of(pattern(10, i)));
    ASSERT_EQ(client_receives(), pattern(10, i));
  }
  EXPECT_FALSE(forwarder_->wait(0ms)) << "ended although data kept coming";
  // Then silence.
  const auto result = forwarder_->wait();
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(result.has_value()) << "run did not end";
  EXPECT_GE(elapsed, 800ms + 500ms);
  EXPECT_EQ(error_lines(),
            std::vector<std::string>{
                "Error: Timeout while reading from TCP\nCaused by: deadline has elapsed"});
  EXPECT_TRUE(test::sees_end_of_stream(connection_.get()));
}

TEST_F(Forwarding, KeepsAnIdleStreamOpenWithoutAReadTimeout) {
  start();
  EXPECT_FALSE(forwarder_->wait(700ms));
  server_writes(frame_of(bytes_of("late")));
  EXPECT_EQ(client_receives(), bytes_of("late"));
}

}  // namespace
}  // namespace quillon::forwarder
