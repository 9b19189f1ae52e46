// SPDX-License-Identifier: MIT
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <thread>

// Runs a command as a child with its output on two pipes, and bounds the waits for its lines and
// its end. Bytes read beyond a line stay in a pending string for each stream, and drain() takes
// those first, so reading by line and reading the rest can be mixed without losing text. wait()
// records the status when it reaps the child; from then on the status is answered from memory, and
// stop() and the destructor send no signal. The helpers at the end build on this class.
extern char** environ;

namespace quillon::test {

std::string program_path() {
  const char* path = std::getenv("QUILLON_BINARY");
  if (path == nullptr) throw std::runtime_error("QUILLON_BINARY is not set");
  return path;
}

Process::Process(std::vector<std::string> argv, Options options) {
  int out[2];
  int err[2];
  // Close-on-exec keeps these ends out of other programs started meanwhile; the copies that dup2
  // makes in the child do not carry the flag and survive execve.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    bool drop = false;
    for (const auto& u : options.unset_env) drop = drop || u == name;
    // An inherited entry that is also given in the options is dropped, so the child sees one value
    // for the name.
    for (const auto& a : options.env) drop = drop || a.substr(0, a.find('=')) == name;
    if (!drop) env_strings.push_back(entry);
  }
  for (const auto& a : options.env) env_strings.push_back(a);
  std::vector<char*> args;
  // These pointers lead into the strings of `argv` and `env_strings`, so neither vector may change
  // from here to execve.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  // All memory is allocated before this point. The child of a threaded test runner may find the
  // allocator's lock held, so until execve it makes only plain system calls.
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    const int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    if (options.close_stdout) {
      // A pipe whose reading end is gone: writes fail with EPIPE.
      int dead[2];
      if (::pipe(dead) == 0) {
        ::close(dead[0]);
        ::dup2(dead[1], 1);
      }
    } else {
      ::dup2(out[1], 1);
    }
    ::dup2(err[1], 2);
    // The child gets its three standard streams and nothing else that the test runner left
    // open: tests count and limit the program's descriptors.
    ::close_range(3, ~0u, 0);
    ::execve(args[0], args.data(), envp.data());
    // Reached only when execve fails; the parent then sees exit code 127. _exit skips the exit
    // handlers and buffered output copied from the test runner.
    _exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  // With the parent's writing ends closed, a read reports the end of the stream once the last
  // writer in the child is gone.
  out_fd_ = out[0];
  err_fd_ = err[0];
}

Process::~Process() {
  // Until the child is reaped its number cannot be reused, so the signal cannot hit another
  // process.
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int raw = 0;
    ::waitpid(pid_, &raw, 0);
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

std::optional<std::string> Process::read_line(int fd, std::string& pending,
                                              std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Looked at before the clock and the pipe: with "a\nb\nc" pending, two calls return "a" and
    // "b" without reading, and "c" waits for its newline.
    if (const auto nl = pending.find('\n'); nl != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    // On a timeout an unfinished line stays in `pending` for the next call.
    if (r <= 0) return std::nullopt;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) {
      // A last line without a newline is returned once; the call after that gives nullopt.
      if (pending.empty()) return std::nullopt;
      std::string rest = std::move(pending);
      pending.clear();
      return rest;
    }
    pending.append(buffer, static_cast<std::size_t>(n));
  }
}

std::optional<std::string> Process::read_stdout_line(std::chrono::milliseconds timeout) {
  return read_line(out_fd_, out_pending_, timeout);
}
std::optional<std::string> Process::read_stderr_line(std::chrono::milliseconds timeout) {
  return read_line(err_fd_, err_pending_, timeout);
}

std::optional<ExitStatus> Process::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int raw = 0;
    // WNOHANG returns at once, so the loop can keep its deadline; a timeout of 0 still checks
    // once.
    const pid_t r = ::waitpid(pid_, &raw, WNOHANG);
    if (r == pid_) {
      ExitStatus s;
      // An exit with 3 gives code 3 and signal 0; a death by SIGKILL gives code -1 and signal 9.
      if (WIFEXITED(raw)) s.code = WEXITSTATUS(raw);
      if (WIFSIGNALED(raw)) s.signal = WTERMSIG(raw);
      status_ = s;
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

ExitStatus Process::stop(int signal) {
  if (!status_) ::kill(pid_, signal);
  if (auto s = wait(std::chrono::seconds(10))) return *s;
  ::kill(pid_, SIGKILL);
  return *wait(std::chrono::seconds(10));
}

std::string Process::drain(int fd, std::string& pending) {
  std::string text = std::move(pending);
  pending.clear();
  // Non-blocking once the child has ended: read what the pipe still holds.
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // Until wait() has recorded the end this takes only what is already there, so it can be called
    // repeatedly while the child runs; afterwards each poll allows 100 ms.
    if (::poll(&p, 1, status_ ? 100 : 0) <= 0) break;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

std::string Process::all_stdout() {
  return drain(out_fd_, out_pending_);
}
std::string Process::all_stderr() {
  return drain(err_fd_, err_pending_);
}

RunResult run_to_end(std::vector<std::string> argv, std::chrono::milliseconds timeout,
                     Process::Options options) {
  Process process(std::move(argv), std::move(options));
  RunResult result;
  auto status = process.wait(timeout);
  // A command that overran its time shows as signal SIGKILL. The pipes are read only after the
  // end, so the output has to fit in them.
  result.status = status ? *status : process.stop(SIGKILL);
  result.out = process.all_stdout();
  result.err = process.all_stderr();
  return result;
}

unsigned short parse_listening_line(const std::string& line) {
  const std::string prefix = "listening on 127.0.0.1:";
  if (line.rfind(prefix, 0) != 0) return 0;
  const std::string digits = line.substr(prefix.size());
  // At most five digits keep the value within 99999, so the sum cannot overflow; 65535 passes and
  // 70000 gives 0.
  if (digits.empty() || digits.size() > 5) return 0;
  unsigned long value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<unsigned long>(c - '0');
  }
  return value <= 65535 ? static_cast<unsigned short>(value) : 0;
}

std::string ask_for_line(Process& process, int signal, std::string_view prefix,
                         const std::string& expected, std::string* read) {
  using namespace std::chrono_literals;
  std::string answer;
  // `expected` must be a whole line that starts with `prefix`, or all ten attempts are used. An
  // attempt that gets no matching line leaves the earlier answer in place.
  for (int attempt = 0; attempt < 10 && answer != expected; ++attempt) {
    // Asked again after a pause: on a loaded machine the relay's thread may wait for a core
    // between a send and the counters' update.
    if (attempt > 0) std::this_thread::sleep_for(100ms);
    ::kill(process.pid(), signal);
    // Other log lines may come before the answer; up to 20 lines are read for each signal, and a
    // silence of 500 ms ends the attempt.
    for (int i = 0; i < 20; ++i) {
      const auto line = process.read_stderr_line(500ms);
      if (!line) break;
      if (read != nullptr) *read += *line + "\n";
      if (line->starts_with(prefix)) {
        answer = *line;
        break;
      }
    }
  }
  return answer;
}

}  // namespace quillon::test
