// SPDX-License-Identifier: MIT
#include "obfuscators/log_bridge.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace quillon {
namespace {

// What reaches the callback that the bridge calls, with its level index. The bridge is what is
// tested here, so the records are taken at its callback and not through the tests' own logger.
class LogCapture {
 public:
  struct Line {
    std::uint32_t index;
    std::string message;
  };

  // Installs the recording callback (once per process) and returns the recorder.
  static LogCapture& install() {
    install_log_callback(record);
    return recorder();
  }
  std::vector<Line> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& line : lines()) out.push_back(line.message);
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  static LogCapture& recorder() {
    static LogCapture instance;
    return instance;
  }
  static void record(std::uint32_t index, const char* message) {
    auto& self = recorder();
    std::lock_guard lock(self.mutex_);
    self.lines_.push_back({index, message});
  }

  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

// Runs `body` with standard error redirected into a pipe and returns what was written.
template <typename Body>
std::string capture_stderr(Body body) {
  std::fflush(stderr);
  int pipe_fds[2];
  EXPECT_EQ(::pipe(pipe_fds), 0);
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(pipe_fds[1], STDERR_FILENO);
  ::close(pipe_fds[1]);
  body();
  std::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  return text;
}

TEST(LogBridgeBeforeInstall, NoRecordReachesAnyCallbackAndTheMaximumIsOff) {
  // Re-executes the test binary for this test alone, so that no earlier test has installed a
  // logger yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const bool off = log::max_level() == log::Level::Off && !log::enabled(log::Level::Error);
        LOG_ERROR("test", "not delivered");
        std::_Exit(off ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(LogBridge, InfoWarningAndErrorRecordsReachTheCallbackWithTheirIndex) {
  auto& capture = LogCapture::install();
  capture.clear();
  LOG_INFO("obfuscators::lwo", "Using LWO v1 obfuscation");
  LOG_WARN("test", "a warning {}", 7);
  LOG_ERROR("test", "an error");
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].index, 2u);
  EXPECT_EQ(lines[0].message, "Using LWO v1 obfuscation");
  EXPECT_EQ(lines[1].index, 3u);
  EXPECT_EQ(lines[1].message, "a warning 7");
  EXPECT_EQ(lines[2].index, 4u);
}

int formatted_count = 0;
struct CountsFormatting {};

}  // namespace
}  // namespace quillon

template <>
struct fmt::formatter<quillon::CountsFormatting> : fmt::formatter<std::string_view> {
  auto format(quillon::CountsFormatting, fmt::format_context& ctx) const {
    ++quillon::formatted_count;
    return fmt::formatter<std::string_view>::format("x", ctx);
  }
};

namespace quillon {
namespace {

TEST(LogBridge, DebugAndTraceRecordsAreDroppedBeforeTheyAreFormatted) {
  auto& capture = LogCapture::install();
  capture.clear();
  formatted_count = 0;
  LOG_DEBUG("forwarder::tcp_options", "SO_RCVBUF: {}", CountsFormatting{});
  LOG_TRACE("forwarder::forward_traffic", "Forwarded {} bytes TCP->UDP", CountsFormatting{});
  EXPECT_TRUE(capture.lines().empty());
  EXPECT_EQ(formatted_count, 0);
  LOG_INFO("test", "{}", CountsFormatting{});
  EXPECT_EQ(formatted_count, 1);
}

TEST(LogBridge, AMessageWithAnEmbeddedNulIsDropped) {
  auto& capture = LogCapture::install();
  capture.clear();
  LOG_INFO("test", "before{}after", std::string_view("\0", 1));
  EXPECT_TRUE(capture.lines().empty());
}

TEST(LogBridge, AnEmptyMessageArrivesAsAnEmptyString) {
  auto& capture = LogCapture::install();
  capture.clear();
  LOG_INFO("test", "");
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_EQ(capture.lines()[0].message, "");
}

void other_callback(std::uint32_t, const char*) {
  std::abort();
}

TEST(LogBridge, ASecondInstallLeavesTheFirstCallbackAndLevelInForce) {
  auto& capture = LogCapture::install();
  install_log_callback(other_callback);
  capture.clear();
  LOG_INFO("test", "still recorded");
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"still recorded"});
  EXPECT_EQ(log::max_level(), log::Level::Info);
}

struct StderrCase {
  std::uint32_t index;
  const char* message;
  std::string expected;
};

TEST(LogToStderr, WritesOneLinePerRecordWithTheLevelName) {
  const StderrCase cases[] = {
      {0, "t", "[TRACE] t\n"},
      {1, "d", "[DEBUG] d\n"},
      {2, "Using LWO v1 obfuscation", "[INFO] Using LWO v1 obfuscation\n"},
      {3, "w", "[WARN] w\n"},
      {4, "e", "[ERROR] e\n"},
      {5, "five", "[LOG] five\n"},
      {7, "seven", "[LOG] seven\n"},
      {2, "", "[INFO] \n"},
      // A multi-line message keeps the prefix on its first line only.
      {2, "Config {\n    method: Lwo,\n}", "[INFO] Config {\n    method: Lwo,\n}\n"},
      // Valid multi-byte UTF-8 passes through.
      {2, "caf\xC3\xA9 \xF0\x9F\x94\x92", "[INFO] caf\xC3\xA9 \xF0\x9F\x94\x92\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(capture_stderr([&] { log_to_stderr(c.index, c.message); }), c.expected)
        << "index " << c.index << " message " << c.message;
  }
}

TEST(LogToStderr, ANullMessageWritesNothing) {
  EXPECT_EQ(capture_stderr([] { log_to_stderr(2, nullptr); }), "");
}

TEST(LogToStderr, ReplacesEachInvalidUtf8SequenceWithTheReplacementCharacter) {
  const std::string fffd = "\xEF\xBF\xBD";
  const std::pair<const char*, std::string> cases[] = {
      {"a\xFF"
       "b",
       "a" + fffd + "b"},
      {"\xC3", fffd},  // truncated two-byte sequence at the end
      {"\xE2\x82"
       "x",
       fffd + "x"},                                     // truncated three-byte sequence: one U+FFFD
      {"\xC0\xAF", fffd + fffd},                        // overlong form: each byte replaced
      {"\xED\xA0\x80", fffd + fffd + fffd},             // UTF-16 surrogate
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"\x80\x80", fffd + fffd},                        // stray continuation bytes
  };
  for (const auto& [input, decoded] : cases) {
    EXPECT_EQ(capture_stderr([&] { log_to_stderr(4, input); }), "[ERROR] " + decoded + "\n");
  }
}

// Standard error as a service's is when systemd connects it to the journal: JOURNAL_STREAM
// names the stream's device and inode.
void log_under_journal(std::uint32_t index, const char* message) {
  struct stat status{};
  ::fstat(STDERR_FILENO, &status);
  const std::string stream = std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
  ::setenv("JOURNAL_STREAM", stream.c_str(), 1);
  log_to_stderr(index, message);
  ::unsetenv("JOURNAL_STREAM");
}

TEST(LogToStderr, UnderTheJournalEveryLineStartsWithTheRecordsSyslogPriority) {
  const StderrCase cases[] = {
      {4, "e", "<3>[ERROR] e\n"},
      {3, "w", "<4>[WARN] w\n"},
      {2, "i", "<6>[INFO] i\n"},
      {1, "d", "<7>[DEBUG] d\n"},
      {0, "t", "<7>[TRACE] t\n"},
      {7, "seven", "<6>[LOG] seven\n"},
      {2, "", "<6>[INFO] \n"},
      // journald reads the prefix line by line: a chained error keeps its priority throughout.
      {4, "Error: Failed to connect\nCaused by: refused",
       "<3>[ERROR] Error: Failed to connect\n<3>Caused by: refused\n"},
      {4, "a\xFF", "<3>[ERROR] a\xEF\xBF\xBD\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(capture_stderr([&] { log_under_journal(c.index, c.message); }), c.expected)
        << "index " << c.index << " message " << c.message;
  }
}

TEST(LogToStderr, AJournalStreamOfAnotherDescriptorChangesNothing) {
  // JOURNAL_STREAM is inherited: standard error redirected to a pipe is no longer the journal.
  ::setenv("JOURNAL_STREAM", "1:1", 1);
  EXPECT_EQ(capture_stderr([] { log_to_stderr(4, "e"); }), "[ERROR] e\n");
  ::unsetenv("JOURNAL_STREAM");
}

}  // namespace
}  // namespace quillon
