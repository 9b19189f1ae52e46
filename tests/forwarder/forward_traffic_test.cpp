// SPDX-License-Identifier: MIT
#include "forwarder/forward_traffic.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <deque>

#include "forwarder_run.hpp"
#include "platform/os_error.hpp"
#include "support/counters.hpp"
#include "support/log_capture.hpp"
#include "support/loopback.hpp"
#include "support/offload.hpp"

namespace quillon::forwarder {
namespace {

using namespace std::chrono_literals;
using test::Bytes;
using test::bytes_of;
using test::frame_of;
using test::pattern;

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

// ---------------------------------------------------------------------------------------------
// Gathered writes of frames

// A non-blocking stream that follows a script, one step per write: accept at most `accept`
// bytes of what is offered, or fail with `error` (would_block: the buffer is full; the next wait
// for room then ends with `wait_error`). Once the script is done it accepts everything offered,
// which is nothing when nothing is offered, as a socket does.
struct ScriptedStream {
  struct Step {
    std::size_t accept = 0;
    std::error_code error{};
  };

  asio::any_io_executor executor;
  std::deque<Step> script;
  std::error_code wait_error{};
  Bytes written{};
  std::size_t writes = 0;
  std::size_t waits = 0;

  template <typename Buffers>
  std::size_t write_some(const Buffers& buffers, std::error_code& error) {
    ++writes;
    Step step{SIZE_MAX, {}};
    if (!script.empty()) {
      step = script.front();
      script.pop_front();
    }
    error = step.error;
    if (error) return 0;
    std::size_t taken = 0;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      const asio::const_buffer buffer = *it;
      const std::size_t n = std::min(step.accept - taken, buffer.size());
      const auto* data = static_cast<const std::uint8_t*>(buffer.data());
      written.insert(written.end(), data, data + n);
      taken += n;
    }
    return taken;
  }

  template <typename Token>
  auto async_wait(asio::socket_base::wait_type, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code)>(
        [this](auto handler) {
          ++waits;
          asio::post(executor, [h = std::move(handler), e = wait_error]() mutable { h(e); });
        },
        token);
  }
};

struct WriteResult {
  std::optional<std::error_code> error;  // nothing: write_frames did not end
  bool waited = false;
};

template <typename Stream>
asio::awaitable<void> write_into(Stream& stream, std::span<asio::const_buffer> frames,
                                 WriteResult& result) {
  result.error = co_await write_frames(stream, frames, result.waited);
}

// The frames of the datagrams, as the UDP-to-TCP direction gathers them (a buffer for the
// header, one for the datagram), and the stream they make together.
struct Frames {
  explicit Frames(const std::vector<Bytes>& datagrams) : datagrams(datagrams) {
    for (const auto& datagram : this->datagrams) {
      headers.push_back(framing::encode_frame_header(static_cast<std::uint16_t>(datagram.size())));
      const Bytes frame = frame_of(datagram);
      stream.insert(stream.end(), frame.begin(), frame.end());
    }
    for (std::size_t i = 0; i < headers.size(); ++i) {
      buffers.push_back(asio::buffer(headers[i]));
      buffers.push_back(asio::buffer(this->datagrams[i]));
    }
  }
  std::vector<Bytes> datagrams;
  std::vector<framing::FrameHeader> headers;
  std::vector<asio::const_buffer> buffers;
  Bytes stream;
};

WriteResult write_scripted(ScriptedStream& stream, asio::io_context& io, Frames& frames) {
  WriteResult result;
  asio::co_spawn(io, write_into(stream, frames.buffers, result), asio::detached);
  io.run_for(5s);
  return result;
}

TEST(WriteFrames, ContinuesEveryKindOfPartialWriteWhereItStopped) {
  using Step = ScriptedStream::Step;
  const auto full = Step{0, asio::error::would_block};
  const auto again = Step{0, asio::error::try_again};
  // Frames of 7, 2, 5, 302 and 2 bytes: 318 in all. Each is two buffers, header and datagram,
  // so the last buffer, an empty datagram's, is empty.
  const std::vector<Bytes> datagrams = {
      bytes_of("hello"), {}, bytes_of("xyz"), pattern(300, 4), {}};
  struct Case {
    const char* name;
    std::deque<Step> script;
    bool waits;
  };
  const Case cases[] = {
      {"everything at once", {}, false},
      {"three bytes per write, inside frames and across them", std::deque<Step>(106, Step{3}),
       false},
      {"one write ends inside a frame after several whole ones", {{10}, {1}, {2}}, false},
      {"writes that end exactly where frames end", {{7}, {2}, {5}, {302}, {2}}, false},
      {"one write ends right after an empty datagram's header", {{9}, {4}}, false},
      {"full buffers between partial writes", {{4}, full, {100}, again, full, {1}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Frames frames(datagrams);
    ScriptedStream stream{io.get_executor(), c.script};
    const auto result = write_scripted(stream, io, frames);
    ASSERT_TRUE(result.error.has_value()) << "did not end";
    EXPECT_FALSE(*result.error) << result.error->message();
    // Every byte once, in order: nothing written twice, nothing skipped.
    EXPECT_EQ(stream.written, frames.stream);
    EXPECT_EQ(result.waited, c.waits);
    EXPECT_EQ(stream.waits > 0, c.waits);
    EXPECT_TRUE(stream.script.empty()) << "ended before its script";
  }
}

TEST(WriteFrames, EndsWithTheFailureOfAWriteOrOfTheWaitForRoom) {
  using Step = ScriptedStream::Step;
  const std::error_code reset(ECONNRESET, std::system_category());
  const struct {
    const char* name;
    std::deque<Step> script;
    std::error_code wait_error;
    std::error_code expected;
    std::size_t written;
  } cases[] = {
      {"a write accepts nothing", {{3}, {0}}, {}, make_error_code(ForwardErrc::WriteZero), 3},
      {"a write fails", {{3}, {0, reset}}, {}, reset, 3},
      {"the wait for room fails",
       {{3}, {0, asio::error::would_block}},
       asio::error::bad_descriptor,
       asio::error::bad_descriptor,
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Frames frames({bytes_of("hello"), bytes_of("world")});
    ScriptedStream stream{io.get_executor(), c.script, c.wait_error};
    const auto result = write_scripted(stream, io, frames);
    ASSERT_TRUE(result.error.has_value()) << "did not end";
    EXPECT_EQ(*result.error, c.expected);
    EXPECT_EQ(stream.written.size(), c.written);
    EXPECT_TRUE(stream.script.empty()) << "ended before its script";
  }
}

asio::awaitable<void> read_exactly(asio::ip::tcp::socket& socket, Bytes& into,
                                   std::error_code& error) {
  std::tie(error, std::ignore) =
      co_await asio::async_read(socket, asio::buffer(into), net::use_nothrow);
}

TEST(WriteFrames, CarriesEveryFrameWholeThroughTheProductionStream) {
  // The production stream over a loopback connection whose send and receive buffers hold a few
  // kilobytes: the writes stop part-way through frames and wait for room many times while the
  // reader drains the stream; and more buffers than one system call takes (IOV_MAX, 1024).
  std::vector<Bytes> large;
  for (std::uint32_t i = 0; i < 64; ++i) large.push_back(pattern(1000 + 50 * i, i));
  std::vector<Bytes> many;
  for (std::uint32_t i = 0; i < 700; ++i) many.push_back(i % 7 == 6 ? Bytes{} : pattern(i % 13, i));
  many.push_back({});
  const struct {
    const char* name;
    std::vector<Bytes> datagrams;
    bool small_buffers;
  } cases[] = {
      {"64 frames of 1,000 to 4,150 bytes into a 4 KiB buffer", large, true},
      {"701 short frames, 1,402 buffers, the last one empty", many, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    if (c.small_buffers) acceptor.set_option(asio::socket_base::receive_buffer_size(4096));
    asio::ip::tcp::socket writer(io);
    writer.connect(acceptor.local_endpoint());
    asio::ip::tcp::socket reader = acceptor.accept();
    if (c.small_buffers) writer.set_option(asio::socket_base::send_buffer_size(4096));
    writer.non_blocking(true);
    framing::GatheringStream stream(writer);

    Frames frames(c.datagrams);
    Bytes received(frames.stream.size());
    WriteResult written;
    std::error_code read_error = make_error_code(ForwardErrc::WriteZero);
    asio::co_spawn(io, read_exactly(reader, received, read_error), asio::detached);
    asio::co_spawn(io, write_into(stream, frames.buffers, written), asio::detached);
    io.run_for(10s);

    ASSERT_TRUE(written.error.has_value()) << "did not end";
    EXPECT_FALSE(*written.error) << written.error->message();
    EXPECT_EQ(written.waited, c.small_buffers) << "the socket's buffer filled, or did not";
    EXPECT_FALSE(read_error) << read_error.message();
    EXPECT_EQ(received, frames.stream);
  }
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

TEST_F(Forwarding, CarriesRunsThatTheSocketsCoalesceAndSegmentInOrderBothWays) {
  start();
  // The client's runs arrive coalesced: each datagram becomes a frame of its own, in order.
  std::vector<std::vector<Bytes>> runs(3);
  for (std::uint32_t i = 0; i < 40; ++i) runs[0].push_back(pattern(1420, i));
  runs[1].push_back(pattern(32, 40));
  for (std::uint32_t i = 0; i < 30; ++i) runs[2].push_back(pattern(500, 41 + i));
  runs[2].push_back(pattern(200, 71));
  Bytes expected_stream;
  std::vector<Bytes> datagrams;
  for (const auto& run : runs) {
    const std::string error =
        test::send_run(client_.get(), {asio::ip::address_v4::loopback(), forwarder_->port()}, run);
    ASSERT_TRUE(error.empty()) << error;
    for (const auto& datagram : run) {
      datagrams.push_back(datagram);
      const Bytes frame = frame_of(datagram);
      expected_stream.insert(expected_stream.end(), frame.begin(), frame.end());
    }
  }
  EXPECT_EQ(test::read_bytes(connection_.get(), expected_stream.size()), expected_stream);

  // The same frames from the server reach a coalescing client in runs; each datagram whole.
  const bool coalescing = test::coalesce(client_.get());
  server_writes(expected_stream);
  auto batch = net::ReceiveBatch::create(net::MAX_IPV6_PAYLOAD).value();
  std::vector<Bytes> received;
  bool coalesced = false;
  while (received.size() < datagrams.size()) {
    pollfd p{client_.get(), POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) break;
    const auto count = batch.receive(client_.get());
    ASSERT_TRUE(count.has_value()) << count.error().message();
    for (std::size_t i = 0; i < *count; ++i) {
      received.emplace_back(batch.datagram(i).begin(), batch.datagram(i).end());
      coalesced = coalesced || batch.with_room(i).size() == batch.datagram(i).size();
    }
  }
  EXPECT_EQ(received, datagrams);
  if (coalescing && net::allowed_offload().segmentation) {
    EXPECT_TRUE(coalesced) << "the frames did not leave as segmented runs";
  }
  EXPECT_TRUE(error_lines().empty());
  // A coalesced message counts as its datagrams; "hello" opened the connection.
  constexpr std::uint64_t BYTES = 40 * 1420 + 32 + 30 * 500 + 200;
  const auto expected = test::counted({.to_server = 1 + 72,
                                       .to_server_bytes = 5 + BYTES,
                                       .to_client = 72,
                                       .to_client_bytes = BYTES});
  EXPECT_EQ(test::counts_once_equal([this] { return forwarder_->counts(); }, expected), expected);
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
  EXPECT_EQ(forwarder_->counts(),
            test::counted(
                {.to_server = 1, .to_server_bytes = 5, .to_client = 1, .to_client_bytes = 65507},
                {{stats::Drop::SendFailure, 1}}));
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
