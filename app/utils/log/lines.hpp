// Lines for standard output written in batches, for the request log: a
// request then costs no write call and takes no lock that other event loops
// take. Each thread appends whole lines to a buffer of its own; one writer
// thread moves every buffer out every kFlushEvery, or at once when one holds
// kFlushAt bytes, and writes whole lines at most PIPE_BUF bytes a call, so on
// a file, a pipe or a socket no line is cut or mixed with lines written
// elsewhere. A thread whose buffer reaches kBacklog (standard output not
// keeping up) writes everything itself and waits for it, so nothing is
// dropped. On a terminal each line is written at once instead.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

namespace korvo::log {

inline constexpr std::chrono::milliseconds kFlushEvery{5};
inline constexpr std::size_t kFlushAt = 64 * 1024;
inline constexpr std::size_t kBacklog = 1024 * 1024;

// Queues text, whole lines each ending in '\n', for standard output.
void QueueLines(std::string_view text);
// Writes every queued line now: before the process ends.
void FlushLines();

}  // namespace korvo::log
