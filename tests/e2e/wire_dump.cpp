// SPDX-License-Identifier: MIT
#include "wire_dump.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <optional>

namespace quillon::e2e {
namespace {

// Width of one side: DUMP_ROW_BYTES bytes of "xx" with a space between them.
constexpr std::size_t SIDE_WIDTH = DUMP_ROW_BYTES * 3 - 1;
// Both gaps are also counted when `append_row` indents the marks, so a change of width here moves
// the "^^" line along with the bytes.
constexpr std::string_view OFFSET_GAP = "    ";
constexpr std::string_view SIDE_GAP = "    ";
// Rows of a longer unmarked run that are shown before it is cut short.
constexpr std::size_t UNMARKED_ROWS_SHOWN = 2;

// Every method takes a wire offset `w`, or a row of such offsets. The spans only borrow the
// caller's bytes, which must outlive this view.
struct Sides {
  std::span<const std::uint8_t> plain;
  std::span<const std::uint8_t> wire;
  std::size_t plain_at;

  // The plain side can reach past the wire's end: 3 plain bytes at offset 2 need 5 slots even if
  // the wire is shorter.
  std::size_t size() const { return std::max(wire.size(), plain_at + plain.size()); }

  std::optional<std::uint8_t> plain_byte(std::size_t w) const {
    // Testing `w < plain_at` first keeps the unsigned subtraction from wrapping. With `plain_at`
    // 2, offset 2 reads `plain[0]`.
    if (w < plain_at || w - plain_at >= plain.size()) return std::nullopt;
    return plain[w - plain_at];
  }

  std::optional<std::uint8_t> wire_byte(std::size_t w) const {
    if (w >= wire.size()) return std::nullopt;
    return wire[w];
  }

  bool marked(std::size_t w) const {
    const auto on_wire = wire_byte(w);
    // An empty optional is unequal to any byte, so a wire byte with no plain neighbour is marked.
    // A plain byte beyond the wire's end is not.
    return on_wire && plain_byte(w) != on_wire;
  }

  bool row_marked(std::size_t row) const {
    // The last row may run past both spans; the lookups then give nothing, and nothing is marked.
    for (std::size_t w = row * DUMP_ROW_BYTES; w < (row + 1) * DUMP_ROW_BYTES; ++w) {
      if (marked(w)) return true;
    }
    return false;
  }

  // Rows of a kind that repeats without telling more: the same bytes on both sides, or bytes on
  // the wire alone (padding).
  enum class Row { Unchanged, WireOnly, Other };

  Row kind(std::size_t row) const {
    if (!row_marked(row)) return Row::Unchanged;
    for (std::size_t w = row * DUMP_ROW_BYTES; w < (row + 1) * DUMP_ROW_BYTES; ++w) {
      // One plain byte is enough to keep a marked row out of the runs that get shortened.
      if (plain_byte(w)) return Row::Other;
    }
    return Row::WireOnly;
  }

  std::size_t wire_bytes_in_rows(std::size_t first, std::size_t end) const {
    // Clamping both ends counts a partly filled last row correctly: for 37 wire bytes, rows 3 up
    // to 5 give 37 - 24 = 13.
    const std::size_t from = std::min(first * DUMP_ROW_BYTES, wire.size());
    return std::min(end * DUMP_ROW_BYTES, wire.size()) - from;
  }
};

std::string hex_side(std::size_t row, const Sides& sides, bool wire) {
  std::string text;
  for (std::size_t i = 0; i < DUMP_ROW_BYTES; ++i) {
    const std::size_t w = row * DUMP_ROW_BYTES + i;
    const auto byte = wire ? sides.wire_byte(w) : sides.plain_byte(w);
    if (i > 0) text += ' ';
    // A missing byte still takes two columns, so the side keeps its full width and what follows
    // stays aligned.
    text += byte ? fmt::format("{:02x}", *byte) : "  ";
  }
  return text;
}

std::string marks(std::size_t row, const Sides& sides) {
  std::string text;
  for (std::size_t i = 0; i < DUMP_ROW_BYTES; ++i) {
    if (i > 0) text += ' ';
    text += sides.marked(row * DUMP_ROW_BYTES + i) ? "^^" : "  ";
  }
  return text;
}

void append_row(std::string& out, std::size_t row, const Sides& sides) {
  std::string line = fmt::format("  {:04x}{}{}{}{}", row * DUMP_ROW_BYTES, OFFSET_GAP,
                                 hex_side(row, sides, false), SIDE_GAP, hex_side(row, sides, true));
  line.erase(line.find_last_not_of(' ') + 1);
  out += line + '\n';
  if (sides.row_marked(row)) {
    // 2 + 4 stands for the indent and offset digits formatted above; with 4 + 23 + 4 the marks
    // start at column 37.
    std::string under = std::string(2 + 4 + OFFSET_GAP.size() + SIDE_WIDTH + SIDE_GAP.size(), ' ') +
                        marks(row, sides);
    under.erase(under.find_last_not_of(' ') + 1);
    out += under + '\n';
  }
}

}  // namespace

std::string side_by_side(std::span<const std::uint8_t> plain, std::span<const std::uint8_t> wire,
                         std::size_t plain_at) {
  const Sides sides{plain, wire, plain_at};
  // Rounds up, so 12 bytes make 2 rows; two empty sides give just the heading.
  const std::size_t rows = (sides.size() + DUMP_ROW_BYTES - 1) / DUMP_ROW_BYTES;
  std::string out = fmt::format("  {:<4}{}{:<{}}{}{}\n", "", OFFSET_GAP, "plain WireGuard",
                                SIDE_WIDTH, SIDE_GAP, "on the wire");
  std::size_t row = 0;
  while (row < rows) {
    const auto kind = sides.kind(row);
    if (kind == Sides::Row::Other) {
      append_row(out, row++, sides);
      continue;
    }
    // `end` stops at the first row of another kind, so unchanged rows and wire-only rows are never
    // merged into one count.
    std::size_t end = row;
    while (end < rows && sides.kind(end) == kind) ++end;
    if (end - row <= UNMARKED_ROWS_SHOWN + 1) {
      for (; row < end; ++row) append_row(out, row, sides);
      continue;
    }
    // This advances `row`, so `end - row` below counts just the hidden rows: a run of 5 leaves 3.
    for (std::size_t i = 0; i < UNMARKED_ROWS_SHOWN; ++i) append_row(out, row++, sides);
    if (kind == Sides::Row::Unchanged) {
      out += fmt::format("  ....{}({} more rows, the same bytes on both sides)\n", OFFSET_GAP,
                         end - row);
    } else {
      out += fmt::format("  ....{}({} more bytes on the wire only)\n", OFFSET_GAP,
                         sides.wire_bytes_in_rows(row, end));
    }
    row = end;
  }
  return out;
}

std::size_t changed_bytes(std::span<const std::uint8_t> plain, std::span<const std::uint8_t> wire,
                          std::size_t plain_at) {
  const Sides sides{plain, wire, plain_at};
  std::size_t count = 0;
  for (std::size_t w = 0; w < sides.size(); ++w) count += sides.marked(w) ? 1 : 0;
  return count;
}

std::string message_name(std::uint8_t type) {
  switch (type) {
    case 1:
      return "handshake initiation";
    case 2:
      return "handshake response";
    case 3:
      return "cookie reply";
    case 4:
      return "transport data";
    default:
      return fmt::format("message type {}", type);
  }
}

void FirstOfKindDump::offer(std::span<const std::uint8_t> plain, std::span<const std::uint8_t> wire,
                            std::size_t plain_at) {
  // The empty check must come before `plain[0]` is read.
  if (!enabled_ || plain.empty()) return;
  bool* shown = nullptr;
  if (plain[0] == 1) shown = &initiation_shown_;
  if (plain[0] == 4) shown = &data_shown_;
  // Types other than 1 and 4 leave `shown` null and print nothing.
  if (shown == nullptr || *shown) return;
  *shown = true;
  fmt::print(
      "dump: {}: {} bytes as WireGuard sent it, {} bytes on the wire, {} of them changed or "
      "added\n{}dump end\n",
      message_name(plain[0]), plain.size(), wire.size(), changed_bytes(plain, wire, plain_at),
      side_by_side(plain, wire, plain_at));
  // Pushes the block out at once, even when standard output is a buffered pipe.
  std::fflush(stdout);
}

bool take_dump_flag(int& argc, char**& argv) {
  if (argc < 2 || std::string_view(argv[1]) != "--dump") return false;
  // The program name overwrites the flag before the pointer moves on: {"peer", "--dump", "v2"}
  // becomes {"peer", "v2"}. This changes the caller's own array.
  argv[1] = argv[0];
  ++argv;
  --argc;
  return true;
}

}  // namespace quillon::e2e
