// SPDX-License-Identifier: MIT
// Lines for the systemd journal. When a service's standard error is the journal's stream,
// journald reads a "<N>" prefix at the start of each line as that line's syslog priority and
// strips it; without one, every line lands at the service's default priority (info).
#pragma once

#include <string>
#include <string_view>

namespace quillon::journal {

// Syslog priorities, as syslog(3) numbers them (LOG_ERR, LOG_WARNING, LOG_INFO, LOG_DEBUG).
enum class Priority : int { Error = 3, Warning = 4, Info = 6, Debug = 7 };

// Whether standard error is the stream that the service manager connected to the journal.
// JOURNAL_STREAM names that stream's device and inode; the variable is inherited by child
// processes and survives a redirection, so only a match with standard error itself counts.
bool stderr_is_journal();

// `text` with the prefix of `priority` at the start of each of its lines: journald reads the
// prefix line by line, so every line of a multi-line message keeps the priority.
std::string with_priority(Priority priority, std::string_view text);

// What to write to standard error for `text`: with the priority prefixes when standard error is
// the journal, unchanged elsewhere.
std::string for_stderr(Priority priority, std::string_view text);

}  // namespace quillon::journal
