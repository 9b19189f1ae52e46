// SPDX-License-Identifier: MIT
#include "platform/datagram_batch.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <optional>
#include <vector>

#include "support/offload.hpp"

namespace quillon::net {
namespace {

using asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// The largest UDP payload over IPv4 is 65,535 - 20 - 8 = 65,507 bytes: one more can never be
// sent, which makes a datagram that fails whatever the socket's state.
constexpr std::size_t TOO_LONG_FOR_IPV4 = 65508;

Bytes filled(std::size_t n, std::uint8_t value) {
  return Bytes(n, value);
}

udp::socket loopback_socket(asio::io_context& io) {
  return udp::socket(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
}

std::optional<Bytes> receive(udp::socket& socket, std::chrono::milliseconds timeout = 2s) {
  pollfd p{socket.native_handle(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  Bytes bytes(65536);
  bytes.resize(socket.receive(asio::buffer(bytes)));
  return bytes;
}

// Runs one coroutine on `io` with a deadline, so that a hang fails instead of blocking.
template <typename Awaitable>
void run_with_deadline(asio::io_context& io, Awaitable awaitable) {
  bool ended = false;
  asio::co_spawn(io, std::move(awaitable), [&](std::exception_ptr) { ended = true; });
  io.run_for(5s);
  ASSERT_TRUE(ended) << "the coroutine did not end within 5 s";
}

// One receive on `socket` once a datagram is queued there.
bool receive_with_wait(ReceiveBatch& batch, udp::socket& socket) {
  pollfd p{socket.native_handle(), POLLIN, 0};
  return ::poll(&p, 1, 2000) > 0 && batch.receive(socket.native_handle()).has_value();
}

TEST(ReceiveBatch, TakesEveryQueuedDatagramInOrderWithItsSenderAndTheRoomOfItsSlot) {
  asio::io_context io;
  udp::socket receiver = loopback_socket(io);
  udp::socket first = loopback_socket(io);
  udp::socket second = loopback_socket(io);
  const struct {
    udp::socket* from;
    Bytes bytes;
  } sent[] = {{&first, filled(5, 0x01)}, {&second, {}}, {&first, filled(1420, 0x03)}};
  for (const auto& s : sent) s.from->send_to(asio::buffer(s.bytes), receiver.local_endpoint());

  auto batch = ReceiveBatch::create(1500).value();
  const auto count = batch.receive(receiver.native_handle());
  ASSERT_TRUE(count.has_value()) << count.error().message();
  ASSERT_EQ(*count, 3u);
  EXPECT_FALSE(batch.full());
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Bytes(batch.datagram(i).begin(), batch.datagram(i).end()), sent[i].bytes);
    EXPECT_EQ(batch.sender(i), sent[i].from->local_endpoint());
    // A datagram alone in its message may grow to the end of its slot.
    EXPECT_EQ(batch.with_room(i).data(), batch.datagram(i).data());
    EXPECT_EQ(batch.with_room(i).size(), 1500u);
  }
  // The spare slots lie apart from the message slots and from each other.
  for (std::size_t j = 0; j < ReceiveBatch::SPARE_SLOTS; ++j) {
    EXPECT_EQ(batch.spare(j).size(), 1500u);
    batch.spare(j)[0] = 0xEE;
  }
  EXPECT_EQ(Bytes(batch.datagram(2).begin(), batch.datagram(2).end()), sent[2].bytes);

  const auto empty = batch.receive(receiver.native_handle());
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), std::errc::operation_would_block);
}

TEST(ReceiveBatch, TakesAtMostOneBatchPerCallAndTheRestWithTheNext) {
  asio::io_context io;
  udp::socket receiver = loopback_socket(io);
  udp::socket sender = loopback_socket(io);
  const std::size_t total = BATCH_SIZE + 6;
  for (std::size_t i = 0; i < total; ++i) {
    const Bytes bytes = filled(i + 1, static_cast<std::uint8_t>(i));
    sender.send_to(asio::buffer(bytes), receiver.local_endpoint());
  }
  auto batch = ReceiveBatch::create(2048).value();
  std::size_t next = 0;
  for (const std::size_t expected : {BATCH_SIZE, std::size_t{6}}) {
    const auto count = batch.receive(receiver.native_handle());
    ASSERT_TRUE(count.has_value());
    ASSERT_EQ(*count, expected);
    EXPECT_EQ(batch.full(), expected == BATCH_SIZE);
    for (std::size_t i = 0; i < *count; ++i, ++next) {
      ASSERT_EQ(Bytes(batch.datagram(i).begin(), batch.datagram(i).end()),
                filled(next + 1, static_cast<std::uint8_t>(next)));
    }
  }
}

TEST(ReceiveBatch, ReportsSlotsThatCannotBeMappedAsTheSystemsError) {
  // 64 slots of a petabyte each lie beyond any process's address space.
  const auto batch = ReceiveBatch::create(std::size_t{1} << 50);
  ASSERT_FALSE(batch.has_value());
  EXPECT_EQ(batch.error(), std::errc::not_enough_memory);
}

TEST(ReceiveBatch, AMovedBatchReceivesIntoItsOwnSlotsAndKeepsTheDatagramsItHeld) {
  asio::io_context io;
  udp::socket receiver = loopback_socket(io);
  udp::socket sender = loopback_socket(io);
  sender.send_to(asio::buffer(filled(5, 0x01)), receiver.local_endpoint());
  auto first = ReceiveBatch::create(2048).value();
  ASSERT_EQ(first.receive(receiver.native_handle()), 1u);

  ReceiveBatch moved(std::move(first));
  EXPECT_EQ(Bytes(moved.datagram(0).begin(), moved.datagram(0).end()), filled(5, 0x01));
  EXPECT_EQ(moved.sender(0), sender.local_endpoint());
  sender.send_to(asio::buffer(filled(7, 0x02)), receiver.local_endpoint());
  ASSERT_TRUE(receive_with_wait(moved, receiver));
  EXPECT_EQ(Bytes(moved.datagram(0).begin(), moved.datagram(0).end()), filled(7, 0x02));
  EXPECT_EQ(moved.sender(0), sender.local_endpoint());
}

asio::awaitable<void> send_into(udp::socket& socket, SendBatch& batch, SendFailure on_failure,
                                SentBatch& result) {
  result = co_await send_batch(socket, batch, on_failure);
}

// A batch whose second datagram can never be sent.
class SendBatchWithAFailingDatagram : public ::testing::Test {
 protected:
  void SetUp() override {
    batch_.clear(receiver_.local_endpoint());
    for (const Bytes* bytes : {&a_, &too_long_, &b_, &c_}) batch_.add(*bytes);
  }

  asio::io_context io_;
  udp::socket receiver_ = loopback_socket(io_);
  udp::socket sender_ = loopback_socket(io_);
  const Bytes a_ = filled(10, 0xA0);
  const Bytes too_long_ = filled(TOO_LONG_FOR_IPV4, 0x55);
  const Bytes b_ = filled(20, 0xB0);
  const Bytes c_ = filled(30, 0xC0);
  SendBatch batch_;
  SentBatch result_;
};

TEST_F(SendBatchWithAFailingDatagram, DropsOnlyThatDatagramAndSendsTheRestInOrder) {
  run_with_deadline(io_, send_into(sender_, batch_, SendFailure::DropDatagram, result_));
  EXPECT_EQ(result_.done, 4u);
  EXPECT_FALSE(result_.error);
  EXPECT_EQ(result_.dropped, 1u);
  EXPECT_EQ(result_.drop_error, std::errc::message_size);
  EXPECT_EQ(receive(receiver_), a_);
  EXPECT_EQ(receive(receiver_), b_);
  EXPECT_EQ(receive(receiver_), c_);
  EXPECT_FALSE(receive(receiver_, 100ms));
  EXPECT_EQ(batch_.sent_length(2), b_.size());
}

TEST_F(SendBatchWithAFailingDatagram, StopsThereWithItsErrorWhenAskedTo) {
  run_with_deadline(io_, send_into(sender_, batch_, SendFailure::Stop, result_));
  EXPECT_EQ(result_.done, 1u);
  EXPECT_EQ(result_.error, std::error_code(EMSGSIZE, std::system_category()));
  EXPECT_EQ(receive(receiver_), a_);
  EXPECT_FALSE(receive(receiver_, 100ms));
}

TEST(SendBatch, StopsWithTheRefusalAConnectedSocketReportsInTheMiddleOfABatch) {
  // Every datagram to the closed port draws a refusal that the socket reports on a later send.
  // sendmmsg drops the error of the datagram it stops at once some have gone: the refusal must
  // still end the batch.
  asio::io_context io;
  udp::endpoint closed;
  {
    udp::socket gone = loopback_socket(io);
    closed = gone.local_endpoint();
  }
  udp::socket sender = loopback_socket(io);
  sender.connect(closed);
  const Bytes bytes = filled(8, 0x42);
  SendBatch batch;
  batch.clear();
  for (std::size_t i = 0; i < BATCH_SIZE; ++i) batch.add(bytes);

  SentBatch result;
  run_with_deadline(io, send_into(sender, batch, SendFailure::Stop, result));
  EXPECT_EQ(result.error, std::error_code(ECONNREFUSED, std::system_category()));
  EXPECT_LT(result.done, BATCH_SIZE);
}

asio::awaitable<void> receive_into(udp::socket& socket, ReceiveBatch& batch, Pace pace,
                                   std::expected<std::size_t, std::error_code>& result) {
  result = co_await receive_batch(socket, batch, pace);
}

TEST(ReceiveBatchAwaitable, WaitsForADatagramWhenTheSocketIsEmptyAtEveryPace) {
  for (const Pace pace : {Pace::Wait, Pace::Yield, Pace::Go}) {
    SCOPED_TRACE(static_cast<int>(pace));
    asio::io_context io;
    udp::socket receiver = loopback_socket(io);
    udp::socket sender = loopback_socket(io);
    auto batch = ReceiveBatch::create(2048).value();
    std::expected<std::size_t, std::error_code> result = std::unexpected(std::error_code());
    bool ended = false;
    asio::co_spawn(io, receive_into(receiver, batch, pace, result),
                   [&](std::exception_ptr) { ended = true; });
    io.run_for(50ms);
    EXPECT_FALSE(ended) << "nothing was queued";
    sender.send_to(asio::buffer(filled(3, 7)), receiver.local_endpoint());
    io.restart();
    io.run_for(2s);
    ASSERT_TRUE(ended);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, 1u);
  }
}

TEST(ReceiveBatchAwaitable, TakesWhatIsQueuedAlthoughItsReadinessWentByWhileNoOneWaited) {
  // The runtime learns of readiness once per arrival; taken while no wait was pending it is not
  // signalled again. The paces that receive before waiting still find the datagram.
  for (const Pace pace : {Pace::Yield, Pace::Go}) {
    SCOPED_TRACE(static_cast<int>(pace));
    asio::io_context io;
    udp::socket receiver = loopback_socket(io);
    udp::socket sender = loopback_socket(io);
    sender.send_to(asio::buffer(filled(3, 7)), receiver.local_endpoint());
    asio::steady_timer elsewhere(io, 50ms);
    elsewhere.async_wait(asio::detached);
    io.run_for(100ms);  // the runtime polls its sockets while only the timer waits
    io.restart();

    auto batch = ReceiveBatch::create(2048).value();
    std::expected<std::size_t, std::error_code> result = std::unexpected(std::error_code());
    run_with_deadline(io, receive_into(receiver, batch, pace, result));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, 1u);
  }
}

TEST(ReceiveBatchAwaitable, EndsWithOperationAbortedWhenCancelledWhileWaiting) {
  asio::io_context io;
  udp::socket receiver = loopback_socket(io);
  auto batch = ReceiveBatch::create(2048).value();
  std::expected<std::size_t, std::error_code> result = 0;
  asio::cancellation_signal cancel;
  bool ended = false;
  asio::co_spawn(
      io, receive_into(receiver, batch, Pace::Wait, result),
      asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) { ended = true; }));
  io.run_for(50ms);
  cancel.emit(asio::cancellation_type::terminal);
  io.restart();
  io.run_for(2s);
  ASSERT_TRUE(ended);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), asio::error::operation_aborted);
}

// A coalescing socket's batch asks for few messages after a coalesced run, which bounds the
// slots such runs fill, and for a whole batch after plain datagrams, which a sender that does
// not segment sends: 8 per call would multiply the calls. Runs that arrive while it asks for a
// whole batch all come out of that one receive, datagram by datagram, and the slots past the
// first few that they filled are given back to the system at the next receive.
TEST(ReceiveBatchCoalescing, AsksForAWholeBatchAfterPlainDatagramsAndForFewAfterARun) {
  asio::io_context io;
  udp::socket sender = loopback_socket(io);
  udp::socket receiver = loopback_socket(io);
  if (!test::coalesce(receiver.native_handle())) GTEST_SKIP() << "no UDP receive coalescing";
  const auto to = receiver.local_endpoint();
  auto made = ReceiveBatch::create(MAX_IPV6_PAYLOAD);
  ASSERT_TRUE(made.has_value());
  ReceiveBatch batch = std::move(*made);
  batch.set_coalescing(true);

  auto plain = [&](std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) sender.send_to(asio::buffer(filled(100, 0xAA)), to);
  };
  auto runs = [&](std::size_t count, std::size_t segments, std::size_t size, std::uint8_t first) {
    for (std::size_t r = 0; r < count; ++r) {
      std::vector<test::Datagram> run;
      for (std::size_t d = 0; d < segments; ++d) {
        run.push_back(filled(size, static_cast<std::uint8_t>(first + r * segments + d)));
      }
      ASSERT_EQ(test::send_run(sender.native_handle(), to, run), "");
    }
  };
  auto receive_count = [&]() -> std::size_t {
    pollfd p{receiver.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) return 0;
    const auto received = batch.receive(receiver.native_handle());
    return received ? *received : 0;
  };

  // Before anything came the batch is cautious; after plain datagrams it takes a whole batch.
  plain(100);
  EXPECT_EQ(receive_count(), COALESCED_BATCH_SIZE);
  EXPECT_EQ(receive_count(), BATCH_SIZE);
  EXPECT_TRUE(batch.full());
  EXPECT_EQ(receive_count(), 100 - BATCH_SIZE - COALESCED_BATCH_SIZE);

  // 20 runs of 64 datagrams while it asks for a whole batch: 1,280 datagrams in one receive,
  // more than a send batch holds, each with its bytes.
  runs(20, 64, 32, 0);
  ASSERT_EQ(receive_count(), 20u * 64);
  for (std::size_t i = 0; i < 20 * 64; ++i) {
    ASSERT_EQ(batch.datagram(i).size(), 32u) << i;
    EXPECT_EQ(batch.datagram(i)[0], static_cast<std::uint8_t>(i)) << i;
  }
  // After runs it is cautious again: 8 messages of the next 10 runs.
  runs(10, 8, 1400, 0);
  EXPECT_EQ(receive_count(), COALESCED_BATCH_SIZE * 8);
  EXPECT_EQ(receive_count(), 2u * 8);

  // Plain again, then runs of 11,200 bytes each while it asks for a whole batch: the slots of
  // the runs past the first COALESCED_BATCH_SIZE are resident, and no longer once the next
  // receive has begun.
  plain(1);
  EXPECT_EQ(receive_count(), 1u);
  runs(10, 8, 1400, 0);
  ASSERT_EQ(receive_count(), 10u * 8);
  const long page = ::sysconf(_SC_PAGESIZE);
  std::uint8_t* slot = batch.datagram(COALESCED_BATCH_SIZE * 8).data();
  auto resident = [&](std::uint8_t* at) {
    unsigned char vector = 0;
    EXPECT_EQ(::mincore(at, static_cast<std::size_t>(page), &vector), 0);
    return (vector & 1) != 0;
  };
  EXPECT_TRUE(resident(slot + page));
  plain(1);
  EXPECT_EQ(receive_count(), 1u);
  EXPECT_FALSE(resident(slot + page));
}

}  // namespace
}  // namespace quillon::net
