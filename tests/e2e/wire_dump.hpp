// SPDX-License-Identifier: MIT
// Hex dumps of one datagram as WireGuard sent it next to the same datagram as it crossed the
// wire, with the bytes the method changed or added marked, for the demo and for debugging the
// peers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace quillon::e2e {

// Bytes per row on each side, so that both sides fit in 80 columns.
inline constexpr std::size_t DUMP_ROW_BYTES = 8;

// The two sides row by row, offsets counted on the wire. The plain datagram starts at wire
// offset `plain_at` (0 for LWO, the frame header's size for UDP-over-TCP). Below a row, "^^"
// marks each wire byte that differs from the plain byte beside it or has none beside it. Runs of
// more than three rows that tell nothing new (unmarked, or with wire bytes alone such as
// padding) are cut short after two.
std::string side_by_side(std::span<const std::uint8_t> plain, std::span<const std::uint8_t> wire,
                         std::size_t plain_at);

// How many wire bytes `side_by_side` marks.
std::size_t changed_bytes(std::span<const std::uint8_t> plain, std::span<const std::uint8_t> wire,
                          std::size_t plain_at);

// "handshake initiation", "handshake response", "cookie reply", "transport data", or "message
// type N".
std::string message_name(std::uint8_t type);

// Prints to standard output, once each, the first handshake initiation and the first transport
// data message a peer receives from the client, as a block:
//
//   dump: <message name>: N bytes as WireGuard sent it, M bytes on the wire, K of them changed or
//   added <side_by_side> dump end
class FirstOfKindDump {
 public:
  explicit FirstOfKindDump(bool enabled) : enabled_(enabled) {}

  // True while a kind is still to be shown: the caller then keeps the wire bytes until it knows
  // the plain message.
  bool pending() const { return enabled_ && !(initiation_shown_ && data_shown_); }

  // Shows the datagram if it is the first of its kind; `plain[0]` is the WireGuard message type.
  void offer(std::span<const std::uint8_t> plain, std::span<const std::uint8_t> wire,
             std::size_t plain_at);

  // Room to keep the wire bytes of the datagram in hand, reused from one datagram to the next.
  std::vector<std::uint8_t>& scratch() { return scratch_; }

 private:
  bool enabled_;
  bool initiation_shown_ = false;
  bool data_shown_ = false;
  std::vector<std::uint8_t> scratch_;
};

// Takes a leading "--dump" off the arguments: true when it was there.
bool take_dump_flag(int& argc, char**& argv);

}  // namespace quillon::e2e
