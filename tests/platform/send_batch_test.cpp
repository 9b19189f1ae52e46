// SPDX-License-Identifier: MIT
#include "platform/send_batch.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <vector>

#include "support/asio_udp.hpp"

namespace quillon::net {
namespace {

using asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;
using test::filled;
using test::loopback_socket;
using test::receive;
using test::run_with_deadline;

// The largest UDP payload over IPv4 is 65,535 - 20 - 8 = 65,507 bytes: one more can never be
// sent, which makes a datagram that fails whatever the socket's state.
constexpr std::size_t TOO_LONG_FOR_IPV4 = 65508;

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
  for (std::size_t i = 0; i < MESSAGES_PER_SEND; ++i) batch.add(bytes);

  SentBatch result;
  run_with_deadline(io, send_into(sender, batch, SendFailure::Stop, result));
  EXPECT_EQ(result.error, std::error_code(ECONNREFUSED, std::system_category()));
  EXPECT_LT(result.done, MESSAGES_PER_SEND);
}

}  // namespace
}  // namespace quillon::net
