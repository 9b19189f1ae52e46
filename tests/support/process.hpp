// SPDX-License-Identifier: MIT
// Runs the built program (or any command) as a child process for tests: arguments, extra
// environment, pipes on standard output and standard error, bounded waits, stop by PID.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillon::test {

// Path of the built quillon-obfuscator, from the QUILLON_BINARY environment variable that CTest
// sets.
std::string program_path();

struct ExitStatus {
  int code = -1;   // exit status when the child exited
  int signal = 0;  // terminating signal, 0 when it exited
};

class Process {
 public:
  struct Options {
    std::vector<std::string> env;        // "NAME=value" entries added to the environment
    std::vector<std::string> unset_env;  // names removed from the environment
    bool close_stdout = false;           // start with standard output already closed (a pipe
                                         // whose reader is gone)
  };

  // Starts `argv[0]` with `argv`. The child gets no standard input.
  explicit Process(std::vector<std::string> argv) : Process(std::move(argv), Options{}) {}
  Process(std::vector<std::string> argv, Options options);
  ~Process();  // kills the child (SIGKILL) if it still runs, and reaps it

  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  int pid() const { return pid_; }

  // Next line of standard output / standard error (without "\n"), or nullopt at the end of the
  // stream or when `timeout` passes first.
  std::optional<std::string> read_stdout_line(std::chrono::milliseconds timeout);
  std::optional<std::string> read_stderr_line(std::chrono::milliseconds timeout);

  // Waits for the child to end; nullopt when it is still running after `timeout`.
  std::optional<ExitStatus> wait(std::chrono::milliseconds timeout);
  // Sends `signal` and waits for the end.
  ExitStatus stop(int signal = 15);

  // Everything read and not yet read from the streams after the child ended (drains the pipes).
  std::string all_stdout();
  std::string all_stderr();

 private:
  std::optional<std::string> read_line(int fd, std::string& pending,
                                       std::chrono::milliseconds timeout);
  std::string drain(int fd, std::string& pending);

  int pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_pending_;
  std::string err_pending_;
  std::optional<ExitStatus> status_;
};

// Runs a command to its end (bounded by `timeout`, killed after it) and collects its output.
struct RunResult {
  ExitStatus status;
  std::string out;
  std::string err;
};
RunResult run_to_end(std::vector<std::string> argv, std::chrono::milliseconds timeout,
                     Process::Options options = {});

// Sends `signal` to `process` until it logs `expected` on standard error, at most 10 times,
// 100 ms apart: a relay adds a batch to its counters after sending it, so a line asked for at
// once may miss the last batch. Returns the last line that starts with `prefix` (empty: none came); every line
// read is appended to `read`, when given, with its "\n".
std::string ask_for_line(Process& process, int signal, std::string_view prefix,
                         const std::string& expected, std::string* read = nullptr);

// Parses "listening on 127.0.0.1:<port>"; 0 when the line is not of that form.
unsigned short parse_listening_line(const std::string& line);

}  // namespace quillon::test
