#pragma once
// Process helpers of the Wayland test bed: bounded waits on a child's end
// and on a pipe's lines, through pidfd and poll rather than sleeps.
#include <sys/types.h>

#include <chrono>
#include <string>

namespace palomir::testing {

// Waits up to `timeout` for child `pid` to end and reaps it; true if it did.
bool wait_child(pid_t pid, std::chrono::milliseconds timeout);

// Reads one line from `fd` into `line`, keeping any rest in `buffer`.
// False at the timeout or at the pipe's end.
bool read_line(int fd, std::string& buffer, std::string& line, std::chrono::steady_clock::time_point deadline);

}  // namespace palomir::testing
