// SPDX-License-Identifier: MIT
#include "platform/receive_batch.hpp"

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
#include <limits>
#include <optional>
#include <vector>

#include "support/asio_udp.hpp"
#include "support/offload.hpp"

namespace quillon::net {
namespace {

using asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;
using test::filled;
using test::loopback_socket;
using test::run_with_deadline;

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
  // The batch's slots, each nearly a 72nd of the address space, together lie beyond what any
  // process can map, on 32-bit systems too, without their total wrapping around.
  const auto batch = ReceiveBatch::create(std::numeric_limits<std::size_t>::max() / 72);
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

  // Moved onto a batch of its own, whose slots go back to the system.
  auto assigned = ReceiveBatch::create(2048).value();
  assigned = std::move(moved);
  EXPECT_EQ(Bytes(assigned.datagram(0).begin(), assigned.datagram(0).end()), filled(7, 0x02));
  sender.send_to(asio::buffer(filled(9, 0x03)), receiver.local_endpoint());
  ASSERT_TRUE(receive_with_wait(assigned, receiver));
  EXPECT_EQ(Bytes(assigned.datagram(0).begin(), assigned.datagram(0).end()), filled(9, 0x03));
  EXPECT_EQ(assigned.sender(0), sender.local_endpoint());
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

// A batch and coalescing sockets on the loopback, with a sender of plain datagrams and of runs
// (one segmented message each, which a coalescing socket receives whole).
class ReceiveBatchCoalescing : public ::testing::Test {
 protected:
  void SetUp() override {
    for (udp::socket* receiver : {&receiver_, &other_}) {
      if (!test::coalesce(receiver->native_handle())) GTEST_SKIP() << "no UDP receive coalescing";
    }
    batch_.set_coalescing(true);
  }

  void plain(std::size_t n, const udp::socket& to) {
    for (std::size_t i = 0; i < n; ++i) {
      sender_.send_to(asio::buffer(filled(100, 0xAA)), to.local_endpoint());
    }
  }
  void plain(std::size_t n) { plain(n, receiver_); }
  // `count` runs of `segments` datagrams of `size` bytes, datagram d of run r filled with
  // first + r * segments + d.
  void runs(std::size_t count, std::size_t segments, std::size_t size, std::uint8_t first = 0,
            const udp::socket* to = nullptr) {
    for (std::size_t r = 0; r < count; ++r) {
      std::vector<test::Datagram> run;
      for (std::size_t d = 0; d < segments; ++d) {
        run.push_back(filled(size, static_cast<std::uint8_t>(first + r * segments + d)));
      }
      ASSERT_EQ(test::send_run(sender_.native_handle(), (to ? *to : receiver_).local_endpoint(),
                               run),
                "");
    }
  }
  // The datagrams of one receive once something is queued (0: nothing came), on `socket` with
  // its own state, or with the state that the batch keeps.
  std::size_t receive_count(udp::socket& socket, CoalescingState* state) {
    pollfd p{socket.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) return 0;
    const auto received = state ? batch_.receive(socket.native_handle(), *state)
                                : batch_.receive(socket.native_handle());
    return received ? *received : 0;
  }
  std::size_t receive_count() { return receive_count(receiver_, nullptr); }

  // The start of the slot that datagram i of the last receive lies in, when it begins its message.
  std::uint8_t* slot_of(std::size_t i) { return batch_.datagram(i).data(); }
  static bool resident(const std::uint8_t* at) {
    unsigned char vector = 0;
    EXPECT_EQ(::mincore(const_cast<std::uint8_t*>(at), PAGE, &vector), 0);
    return (vector & 1) != 0;
  }

  static inline const std::size_t PAGE = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  asio::io_context io_;
  udp::socket sender_ = loopback_socket(io_);
  udp::socket receiver_ = loopback_socket(io_);
  udp::socket other_ = loopback_socket(io_);
  ReceiveBatch batch_ = ReceiveBatch::create(MAX_IPV6_PAYLOAD).value();
};

// A coalescing socket is asked for few messages after a coalesced run, which bounds the slots
// such runs fill, and for a whole batch after plain datagrams, which a sender that does not
// segment sends: 8 per call would multiply the calls. Runs that arrive while it asks for a whole
// batch all come out of that one receive, datagram by datagram.
TEST_F(ReceiveBatchCoalescing, AsksForAWholeBatchAfterPlainDatagramsAndForFewAfterARun) {
  // Before anything came the batch is cautious; after plain datagrams it takes a whole batch.
  plain(100);
  EXPECT_EQ(receive_count(), COALESCED_BATCH_SIZE);
  EXPECT_EQ(receive_count(), BATCH_SIZE);
  EXPECT_TRUE(batch_.full());
  EXPECT_EQ(receive_count(), 100 - BATCH_SIZE - COALESCED_BATCH_SIZE);

  // 20 runs of 64 datagrams while it asks for a whole batch: 1,280 datagrams in one receive,
  // more than a send batch holds, each with its bytes.
  runs(20, 64, 32);
  ASSERT_EQ(receive_count(), 20u * 64);
  for (std::size_t i = 0; i < 20 * 64; ++i) {
    ASSERT_EQ(batch_.datagram(i).size(), 32u) << i;
    EXPECT_EQ(batch_.datagram(i)[0], static_cast<std::uint8_t>(i)) << i;
  }
  // After runs it is cautious again: 8 messages of the next 10 runs.
  runs(10, 8, 1400);
  EXPECT_EQ(receive_count(), COALESCED_BATCH_SIZE * 8);
  EXPECT_TRUE(batch_.full());
  EXPECT_EQ(receive_count(), 2u * 8);
  EXPECT_FALSE(batch_.full());
}

// One batch serving several sockets, as a server worker's does: what one socket returned last
// decides what that socket is asked for next, whatever the others returned meanwhile.
TEST_F(ReceiveBatchCoalescing, AsksEachSocketAfterWhatThatSocketReturnedLast) {
  CoalescingState runs_socket(true);
  CoalescingState plain_socket(true);
  runs(20, 8, 200);
  plain(100, other_);

  EXPECT_EQ(receive_count(other_, &plain_socket), COALESCED_BATCH_SIZE);
  EXPECT_EQ(receive_count(other_, &plain_socket), BATCH_SIZE) << "plain datagrams: a whole batch";
  EXPECT_EQ(receive_count(receiver_, &runs_socket), COALESCED_BATCH_SIZE * 8);
  // Plain datagrams on the other socket between two receives of runs...
  EXPECT_EQ(receive_count(other_, &plain_socket), 100 - BATCH_SIZE - COALESCED_BATCH_SIZE);
  // ...leave the socket of runs asked for few messages: 8 runs, not the 12 that are queued.
  EXPECT_EQ(receive_count(receiver_, &runs_socket), COALESCED_BATCH_SIZE * 8);
  EXPECT_TRUE(batch_.full());
  EXPECT_EQ(receive_count(receiver_, &runs_socket), 4u * 8);

  // A socket that does not coalesce is always asked for a whole batch.
  CoalescingState not_coalescing(false);
  plain(BATCH_SIZE + 1, other_);
  EXPECT_EQ(receive_count(other_, &not_coalescing), BATCH_SIZE);
  EXPECT_EQ(receive_count(other_, &not_coalescing), 1u);
}

// Runs that arrive while a socket is asked for a whole batch fill slots past the first
// COALESCED_BATCH_SIZE. Those stay resident across receives, so that the next such runs land in
// pages already there, until the batch gives them back: when told to (a worker's tick), or at
// the start of a receive once more than LINGERING_SLOTS are held, which bounds the memory.
TEST_F(ReceiveBatchCoalescing, HoldsTheSlotsOfRunsPastTheFirstFewUntilReleasedOrPastTheBound) {
  // Runs of 4,200 bytes: into the second page of their slots.
  constexpr std::size_t SEGMENTS = 3;
  constexpr std::size_t SIZE = 1400;
  auto runs_after_plain = [&](std::size_t count) {
    plain(1);
    EXPECT_EQ(receive_count(), 1u);
    runs(count, SEGMENTS, SIZE);
    EXPECT_EQ(receive_count(), count * SEGMENTS) << "asked for a whole batch after plain";
  };

  runs_after_plain(COALESCED_BATCH_SIZE + LINGERING_SLOTS);
  std::uint8_t* const first = slot_of(0);
  std::uint8_t* const past_few = slot_of(COALESCED_BATCH_SIZE * SEGMENTS);
  std::uint8_t* const last = slot_of((COALESCED_BATCH_SIZE + LINGERING_SLOTS - 1) * SEGMENTS);
  EXPECT_TRUE(resident(past_few + PAGE));
  EXPECT_TRUE(resident(last + PAGE));
  // At the bound: nothing is given back by the receives that follow.
  plain(1);
  EXPECT_EQ(receive_count(), 1u);
  EXPECT_TRUE(resident(past_few + PAGE));
  EXPECT_TRUE(resident(last + PAGE));
  // Given back when told, past their first pages, which every datagram uses; the first few
  // slots stay.
  batch_.release_slots();
  EXPECT_FALSE(resident(past_few + PAGE));
  EXPECT_FALSE(resident(last + PAGE));
  EXPECT_TRUE(resident(past_few));
  EXPECT_TRUE(resident(first + PAGE));

  // Past the bound: given back when the next receive begins, and its datagrams are intact.
  runs_after_plain(COALESCED_BATCH_SIZE + LINGERING_SLOTS + 1);
  std::uint8_t* const past_bound = slot_of((COALESCED_BATCH_SIZE + LINGERING_SLOTS) * SEGMENTS);
  EXPECT_TRUE(resident(past_few + PAGE));
  EXPECT_TRUE(resident(past_bound + PAGE));
  runs(1, SEGMENTS, SIZE, 0x40);
  ASSERT_EQ(receive_count(), SEGMENTS);
  EXPECT_FALSE(resident(past_few + PAGE));
  EXPECT_FALSE(resident(past_bound + PAGE));
  for (std::size_t i = 0; i < SEGMENTS; ++i) {
    EXPECT_EQ(Bytes(batch_.datagram(i).begin(), batch_.datagram(i).end()),
              filled(SIZE, static_cast<std::uint8_t>(0x40 + i)));
  }
}

}  // namespace
}  // namespace quillon::net
