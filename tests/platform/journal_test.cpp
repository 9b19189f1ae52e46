// SPDX-License-Identifier: MIT
#include "platform/journal.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace quillon::journal {
namespace {

// Checks the journal's line prefixes as plain text first, then how the decision that standard
// error is the journal governs whether for_stderr adds them. The second part runs in a fixture
// that puts a pipe behind descriptor 2, so the device and inode to match are known.
TEST(WithPriority, PutsThePrefixAtTheStartOfEveryLine) {
  // An empty line in the middle gets a prefix of its own, a final newline starts no further line,
  // and empty text still yields one prefix.
  const struct {
    Priority priority;
    std::string_view text;
    std::string_view expected;
  } cases[] = {
      {Priority::Error, "error: failed\n", "<3>error: failed\n"},
      {Priority::Warning, "w", "<4>w"},
      {Priority::Info, "Config {\n    method: Lwo,\n}\n",
       "<6>Config {\n<6>    method: Lwo,\n<6>}\n"},
      {Priority::Debug, "a\n\nb\n", "<7>a\n<7>\n<7>b\n"},
      {Priority::Error, "", "<3>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(with_priority(c.priority, c.text), c.expected) << c.text;
  }
}

// Standard error pointed at a fresh pipe, with JOURNAL_STREAM set as a test case asks; both
// restored afterwards.
class StderrStream : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::pipe(pipe_), 0);
    // Keeps the real standard error open under another descriptor, since the dup2 that follows
    // closes descriptor 2.
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(pipe_[1], STDERR_FILENO);
    struct stat status {};
    ::fstat(pipe_[1], &status);
    device_ = status.st_dev;
    inode_ = status.st_ino;
  }
  void TearDown() override {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::close(pipe_[0]);
    ::close(pipe_[1]);
    ::unsetenv("JOURNAL_STREAM");
  }
  void set_stream(const std::string& value) { ::setenv("JOURNAL_STREAM", value.c_str(), 1); }

  int pipe_[2] = {-1, -1};
  int saved_ = -1;
  unsigned long long device_ = 0;
  unsigned long long inode_ = 0;
};

TEST_F(StderrStream, IsTheJournalOnlyWhenJournalStreamNamesStandardErrorItself) {
  ::unsetenv("JOURNAL_STREAM");
  EXPECT_FALSE(stderr_is_journal());
  // JOURNAL_STREAM has the form device:inode in decimal, so device 14 and inode 9021 give
  // "14:9021".
  set_stream(fmt::format("{}:{}", device_, inode_));
  EXPECT_TRUE(stderr_is_journal());
  EXPECT_EQ(for_stderr(Priority::Error, "e\n"), "<3>e\n");
  // Inherited from a parent whose standard error was the journal, then redirected.
  set_stream(fmt::format("{}:{}", device_, inode_ + 1));
  // The device still matches here, so the inode alone must decide.
  EXPECT_FALSE(stderr_is_journal());
  EXPECT_EQ(for_stderr(Priority::Error, "e\n"), "e\n");
  for (const char* malformed : {"", ":", "12", "12:", ":34", "x:y", "1:2:3", "-1:5"}) {
    set_stream(malformed);
    EXPECT_FALSE(stderr_is_journal()) << malformed;
  }
}

}  // namespace
}  // namespace quillon::journal
