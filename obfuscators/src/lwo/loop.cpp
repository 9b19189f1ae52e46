// SPDX-License-Identifier: MIT
#include "obfuscators/lwo/loop.hpp"

#include <algorithm>
#include <array>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <exception>

#include "obfuscators/lwo/transform.hpp"
#include "obfuscators/lwo/v2.hpp"
#include "platform/address.hpp"
#include "platform/asio_compat.hpp"
#include "platform/cancellation.hpp"
#include "platform/log.hpp"
#include "platform/os_error.hpp"
#include "platform/receive_loop.hpp"
#include "platform/send_batch.hpp"

namespace quillon::lwo {
namespace {

using asio::ip::udp;

// How the two loops of one version name themselves in the log.
struct VersionNames {
  std::string_view target;
  std::string_view outbound;  // the label of its lines, e.g. "lwo v1 out"
  std::string_view inbound;
  // The line that a failed receive ends the inbound loop with, where the version keeps one of
  // its own; empty: the common line, with the cause.
  std::string_view inbound_end;
};

constexpr VersionNames V1_NAMES{"obfuscators::lwo::v1", "lwo v1 out", "lwo v1 in",
                                "lwo v1 in: recv_from failed, exiting inbound loop"};
constexpr VersionNames V2_NAMES{"obfuscators::lwo::v2", "lwo v2 out", "lwo v2 in", {}};

const VersionNames& names_of(LwoVersion version) {
  return version == LwoVersion::V1 ? V1_NAMES : V2_NAMES;
}

// What one loop writes in its lines.
struct LoopNames {
  std::string_view target;
  std::string_view label;     // "lwo v1 out"
  std::string_view loop;      // "outbound" or "inbound"
  std::string_view end_line;  // empty: "<label>: recv_from failed, exiting <loop> loop: <error>"
};

// After a failed receive: true when the loop goes on, a transient failure having been waited
// out; false when it ends, cancelled or failed for good.
asio::awaitable<bool> recover(const std::error_code& error, net::ReceiveFailures& failures,
                              const LoopNames& names) {
  if (error == asio::error::operation_aborted ||
      net::cancelled(co_await asio::this_coro::cancellation_state)) {
    co_return false;
  }
  const auto pause = failures.failed(error);
  if (!pause) {
    if (names.end_line.empty()) {
      LOG_ERROR(names.target, "{}: recv_from failed, exiting {} loop: {}", names.label, names.loop,
                os::error_text(error));
    } else {
      LOG_ERROR(names.target, "{}", names.end_line);
    }
    co_return false;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, *pause);
  co_await timer.async_wait(net::use_nothrow);
  co_return true;
}

// What both loops keep from one batch to the next, besides their inputs.
struct LoopState {
  LoopState(const LoopNames& names, bool segmentation, stats::Way way,
            stats::TrafficCounters& counters)
      : to_send(segmentation),
        receive_failures(names.target, std::string(names.label)),
        send_failures(names.target, names.label),
        way(way),
        counters(counters) {}

  // Adds a datagram to send; `plain` is the length of the WireGuard datagram that it carries.
  void add(std::span<const std::uint8_t> datagram, std::size_t plain) {
    plain_lengths[to_send.size()] = static_cast<std::uint32_t>(plain);
    plain_bytes += plain;
    to_send.add(datagram);
  }

  // Sends what has been gathered in `to_send` from `socket`, notes the failed sends and whether
  // the send had to wait. False when the wait for the socket failed (it was cancelled): nothing
  // more of the batch is sent, and the next receive ends the loop or tries again.
  asio::awaitable<bool> flush(asio::ip::udp::socket& socket) {
    // A failed send loses that datagram only.
    const auto sent = co_await net::send_batch(socket, to_send, net::SendFailure::DropDatagram);
    if (sent.dropped > 0) {
      send_failures.failed(sent.dropped, sent.drop_error, SendFailureReport::Clock::now());
    } else if (sent.done > 0) {
      send_failures.succeeded();
    }
    count(sent);
    send_waited = send_waited || sent.waited;
    co_return !sent.error;
  }

  // The pace after a batch whose sending is done; what the batch relayed and dropped goes to
  // the counters.
  void after(const net::ReceiveBatch& batch) {
    pace = net::next_pace(batch.full(), send_waited);
    send_waited = false;
    counters.add(tally);
    tally = {};
  }

  net::SendBatch to_send;
  net::ReceiveFailures receive_failures;
  SendFailureReport send_failures;
  net::Pace pace = net::Pace::Go;
  bool send_waited = false;
  // The tally of the batch being relayed, added to the counters at its end.
  stats::TrafficSnapshot tally;

 private:
  // The outcome of one send of `to_send`. What a stop left unsent is no failure of the send.
  void count(const net::SentBatch& sent) {
    std::uint64_t bytes = plain_bytes;
    if (sent.dropped > 0 || sent.done < to_send.size()) {
      // A datagram went when the system reported its length (an empty one adds no bytes).
      bytes = 0;
      for (std::size_t i = 0; i < sent.done; ++i) {
        if (to_send.sent_length(i) != 0) bytes += plain_lengths[i];
      }
    }
    tally.delivered(way, sent.done - sent.dropped, bytes);
    std::size_t failed = sent.dropped;
    if (sent.error && sent.error != asio::error::operation_aborted) {
      failed += to_send.size() - sent.done;
    }
    tally.dropped(stats::Drop::SendFailure, failed);
    plain_bytes = 0;
  }

  stats::Way way;
  stats::TrafficCounters& counters;
  std::array<std::uint32_t, net::SEND_BATCH_CAPACITY> plain_lengths;
  std::uint64_t plain_bytes = 0;  // of the datagrams in to_send
};

asio::awaitable<void> outbound_loop(LoopInputs& in, Obfuscation& step, const LoopNames& names) {
  net::ReceiveBatch& batch = *in.batch;
  LoopState state(names, in.segmentation, stats::Way::ToServer, *in.counters);
  for (;;) {
    const auto count = co_await in.receive(*in.local_socket, batch, state.pace);
    if (!count) {
      if (!co_await recover(count.error(), state.receive_failures, names)) co_return;
      state.pace = net::Pace::Go;
      continue;
    }
    state.receive_failures.succeeded();

    state.to_send.clear(in.server);
    PaddingRoom rooms(batch, step);
    bool sending = true;
    for (std::size_t i = 0; i < *count; ++i) {
      auto room = state.to_send.full() ? std::nullopt : rooms.take(i);
      if (!room) {
        // The inbound loop runs only while this one waits: storing the latest sender before the
        // wait leaves the slot as storing each sender in turn would.
        in.client->store(batch.sender(i - 1));
        sending = co_await state.flush(*in.server_socket);
        state.to_send.clear(in.server);
        rooms.sent();
        if (!sending) break;
        room = rooms.take(i);
      }
      const std::size_t n = batch.datagram(i).size();
      if (const auto length = step.apply(*room, n)) {
        state.add(room->first(*length), n);
      } else {
        state.tally.dropped(stats::Drop::RandomSource);
      }
    }
    if (sending) {
      in.client->store(batch.sender(*count - 1));
      co_await state.flush(*in.server_socket);
    }
    state.after(batch);
  }
}

asio::awaitable<void> inbound_loop(LoopInputs& in, Deobfuscation& step, const LoopNames& names) {
  net::ReceiveBatch& batch = *in.batch;
  LoopState state(names, in.segmentation, stats::Way::ToClient, *in.counters);
  for (;;) {
    const auto count = co_await in.receive(*in.server_socket, batch, state.pace);
    if (!count) {
      if (!co_await recover(count.error(), state.receive_failures, names)) co_return;
      state.pace = net::Pace::Go;
      continue;
    }
    state.receive_failures.succeeded();
    // Copied before this loop can wait again: the outbound loop, which writes the slot, runs
    // only while this one waits. While the slot is empty the batch is dropped.
    const auto client = in.client->load();
    if (!client) {
      for (std::size_t i = 0; i < *count; ++i) {
        state.tally.dropped(net::same_socket_address(batch.sender(i), in.server)
                                ? stats::Drop::NoClientYet
                                : stats::Drop::SourceCheck);
      }
      state.after(batch);
      continue;
    }
    state.to_send.clear(*client);
    bool sending = true;
    for (std::size_t i = 0; i < *count; ++i) {
      if (state.to_send.full()) {
        sending = co_await state.flush(*in.local_socket);
        if (!sending) break;
        // The slot, once filled, is never emptied; it may hold a newer client now.
        state.to_send.clear(in.client->load().value_or(*client));
      }
      if (!net::same_socket_address(batch.sender(i), in.server)) {
        state.tally.dropped(stats::Drop::SourceCheck);
        continue;
      }
      const auto datagram = batch.datagram(i);
      if (const auto length = step.apply(datagram)) {
        state.add(datagram.first(*length), *length);
      } else {
        state.tally.dropped(stats::Drop::V2Reject);
      }
    }
    if (sending) co_await state.flush(*in.local_socket);
    state.after(batch);
  }
}

// Runs one loop to its end. An exception ends the loop as a failure does, with one line; the
// one that a cancelled loop's next wait throws ends it silently.
template <typename Step>
asio::awaitable<void> guarded(asio::awaitable<void> (*loop)(LoopInputs&, Step&, const LoopNames&),
                              LoopInputs in, Step step, LoopNames names) {
  std::exception_ptr failure;
  try {
    co_await loop(in, step, names);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure || net::aborted(failure) ||
      net::cancelled(co_await asio::this_coro::cancellation_state)) {
    co_return;
  }
  LOG_ERROR(names.target, "{}: exiting {} loop: {}", names.label, names.loop,
            os::exception_text(failure));
}

}  // namespace

asio::awaitable<void> run_outbound(LoopInputs inputs, LwoVersion version) {
  const VersionNames& names = names_of(version);
  Obfuscation step(version, inputs.key, inputs.random, names.outbound);
  return guarded<Obfuscation>(outbound_loop, std::move(inputs), step,
                              {names.target, names.outbound, "outbound", {}});
}

asio::awaitable<void> run_inbound(LoopInputs inputs, LwoVersion version) {
  const VersionNames& names = names_of(version);
  Deobfuscation step(version, inputs.key);
  return guarded<Deobfuscation>(inbound_loop, std::move(inputs), step,
                                {names.target, names.inbound, "inbound", names.inbound_end});
}

void SendFailureReport::failed(std::size_t count, const std::error_code& error,
                               Clock::time_point now) {
  if (!in_run_) {
    in_run_ = true;
    reported_in_run_ = false;
  }
  unreported_ += count;
  if (last_line_ && now - *last_line_ < INTERVAL) return;
  if (!reported_in_run_ && unreported_ == count) {
    LOG_ERROR(target_, "{}: send_to failed, dropping datagrams: {}", label_, os::error_text(error));
  } else {
    LOG_ERROR(target_, "{}: send_to failed again, {} more datagrams dropped: {}", label_,
              unreported_, os::error_text(error));
  }
  reported_in_run_ = true;
  last_line_ = now;
  unreported_ = 0;
}

bool lacks_room(const Obfuscation& step, std::span<const std::uint8_t> room, std::size_t n) {
  return step.pads(room.first(n)) &&
         room.size() < std::min(n + v2::MAX_PADDING, DATAGRAM_BUFFER_SIZE);
}

std::optional<std::span<std::uint8_t>> PaddingRoom::take(std::size_t i) {
  const auto room = batch_.with_room(i);
  const std::size_t n = batch_.datagram(i).size();
  if (!lacks_room(step_, room, n)) return room;
  if (spares_used_ == net::ReceiveBatch::SPARE_SLOTS) return std::nullopt;
  const auto spare = batch_.spare(spares_used_++);
  std::copy_n(room.begin(), n, spare.begin());
  return spare;
}

}  // namespace quillon::lwo
