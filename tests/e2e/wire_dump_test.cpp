// SPDX-License-Identifier: MIT
#include "wire_dump.hpp"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace quillon::e2e {
namespace {

// Column layout of every line: 2 spaces, 4 offset digits, 4 spaces, the plain side (8 bytes as
// "xx " = 23 columns), 4 spaces, the wire side; so the wire side starts at column 37.
constexpr const char* HEADER = "          plain WireGuard            on the wire\n";

TEST(WireDump, ChangedAndAddedWireBytesAreMarkedBelowTheirRow) {
  // An LWO-like change: the first 4 bytes XORed in place, 2 bytes of padding appended.
  const std::array<std::uint8_t, 10> plain{0x01, 0x00, 0x00, 0x00, 0xaa,
                                           0xbb, 0xcc, 0xdd, 0xee, 0xff};
  const std::array<std::uint8_t, 12> wire{0x5e, 0x41, 0xc3, 0x9a, 0xaa, 0xbb,
                                          0xcc, 0xdd, 0xee, 0xff, 0x11, 0x22};
  // Row 1: the plain side holds 2 bytes and 6 empty slots (5 + 18 columns), then the gap of 4;
  // the wire bytes 0x11 and 0x22 have no plain byte beside them, so they are marked.
  const std::string expected = std::string(HEADER) +
                               "  0000    01 00 00 00 aa bb cc dd    5e 41 c3 9a aa bb cc dd\n"
                               "                                     ^^ ^^ ^^ ^^\n"
                               "  0008    ee ff                      ee ff 11 22\n"
                               "                                           ^^ ^^\n";
  EXPECT_EQ(side_by_side(plain, wire, 0), expected);
  EXPECT_EQ(changed_bytes(plain, wire, 0), 6U);
}

TEST(WireDump, AFramedDatagramLinesUpBehindItsHeader) {
  // UDP-over-TCP: the frame header 00 03 (length 3), then the datagram unchanged; only the
  // header is marked, and the plain side starts two slots in.
  const std::array<std::uint8_t, 3> plain{0x04, 0x00, 0x00};
  const std::array<std::uint8_t, 5> wire{0x00, 0x03, 0x04, 0x00, 0x00};
  const std::string expected = std::string(HEADER) +
                               "  0000          04 00 00             00 03 04 00 00\n"
                               "                                     ^^ ^^\n";
  EXPECT_EQ(side_by_side(plain, wire, 2), expected);
  EXPECT_EQ(changed_bytes(plain, wire, 2), 2U);
}

TEST(WireDump, LongRunsOfUnchangedRowsAreCutShort) {
  // 6 rows, only byte 0 changed: rows 1 to 5 are unmarked, a run of 5 > 3, so rows 1 and 2 are
  // shown and the 3 others counted.
  std::vector<std::uint8_t> plain(48, 0x00);
  std::vector<std::uint8_t> wire(48, 0x00);
  wire[0] = 0x80;
  const std::string expected = std::string(HEADER) +
                               "  0000    00 00 00 00 00 00 00 00    80 00 00 00 00 00 00 00\n"
                               "                                     ^^\n"
                               "  0008    00 00 00 00 00 00 00 00    00 00 00 00 00 00 00 00\n"
                               "  0010    00 00 00 00 00 00 00 00    00 00 00 00 00 00 00 00\n"
                               "  ....    (3 more rows, the same bytes on both sides)\n";
  EXPECT_EQ(side_by_side(plain, wire, 0), expected);

  // A run of 3 rows stays whole: cutting it would save no line.
  plain.resize(32);
  wire.resize(32);
  const std::string whole = side_by_side(plain, wire, 0);
  EXPECT_EQ(whole.find("...."), std::string::npos);
  EXPECT_NE(whole.find("  0018    "), std::string::npos);
}

TEST(WireDump, LongPaddingIsCutShort) {
  // 4 plain bytes, 40 wire bytes: row 0 holds both sides; rows 1 to 4 (32 bytes) are on the wire
  // alone, a run of 4 > 3, so rows 1 and 2 are shown and the 16 bytes of rows 3 and 4 counted.
  const std::array<std::uint8_t, 4> plain{0x02, 0x00, 0x00, 0x00};
  std::vector<std::uint8_t> wire(40, 0xee);
  const std::string expected = std::string(HEADER) +
                               "  0000    02 00 00 00                ee ee ee ee ee ee ee ee\n"
                               "                                     ^^ ^^ ^^ ^^ ^^ ^^ ^^ ^^\n"
                               "  0008                               ee ee ee ee ee ee ee ee\n"
                               "                                     ^^ ^^ ^^ ^^ ^^ ^^ ^^ ^^\n"
                               "  0010                               ee ee ee ee ee ee ee ee\n"
                               "                                     ^^ ^^ ^^ ^^ ^^ ^^ ^^ ^^\n"
                               "  ....    (16 more bytes on the wire only)\n";
  EXPECT_EQ(side_by_side(plain, wire, 0), expected);

  // The last row may be partly filled: 37 bytes leave 13 after rows 0 to 2.
  wire.resize(37);
  EXPECT_NE(side_by_side(plain, wire, 0).find("(13 more bytes on the wire only)"),
            std::string::npos);
}

TEST(WireDump, EachKindIsShownOnceAndOnlyWhenAsked) {
  const std::array<std::uint8_t, 2> initiation{0x01, 0x00};
  const std::array<std::uint8_t, 2> initiation_wire{0x01, 0x80};
  const std::array<std::uint8_t, 2> response{0x02, 0x00};
  const std::array<std::uint8_t, 2> data{0x04, 0x00};

  FirstOfKindDump dump(true);
  testing::internal::CaptureStdout();
  EXPECT_TRUE(dump.pending());
  dump.offer(initiation, initiation_wire, 0);
  dump.offer(initiation, initiation_wire, 0);
  dump.offer(response, response, 0);
  EXPECT_TRUE(dump.pending());
  dump.offer(data, data, 0);
  EXPECT_FALSE(dump.pending());
  dump.offer(data, data, 0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(
      out.rfind("dump: handshake initiation: 2 bytes as WireGuard sent it, 2 bytes on the wire, "
                "1 of them changed or added\n",
                0),
      0U);
  EXPECT_NE(out.find("dump: transport data: 2 bytes as WireGuard sent it, 2 bytes on the wire, "
                     "0 of them changed or added\n"),
            std::string::npos);
  std::size_t blocks = 0;
  for (auto at = out.find("dump end\n"); at != std::string::npos;
       at = out.find("dump end\n", at + 1)) {
    ++blocks;
  }
  EXPECT_EQ(blocks, 2U);
  EXPECT_EQ(out.find("handshake response"), std::string::npos);

  FirstOfKindDump off(false);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(off.pending());
  off.offer(initiation, initiation_wire, 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(WireDump, ALeadingDumpFlagIsTakenOffTheArguments) {
  std::array<char, 8> program{"peer"};
  std::array<char, 8> flag{"--dump"};
  std::array<char, 8> version{"v2"};
  std::array<char*, 3> args{program.data(), flag.data(), version.data()};
  int argc = 3;
  char** argv = args.data();
  EXPECT_TRUE(take_dump_flag(argc, argv));
  ASSERT_EQ(argc, 2);
  EXPECT_STREQ(argv[0], "peer");
  EXPECT_STREQ(argv[1], "v2");
  EXPECT_FALSE(take_dump_flag(argc, argv));
  EXPECT_EQ(argc, 2);
}

}  // namespace
}  // namespace quillon::e2e
