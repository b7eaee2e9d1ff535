#include "commands/child_reaper.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>

#include "common/thread_name.h"

namespace palomir::commands {

ChildReaper::ChildReaper() {
  wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) throw std::runtime_error("eventfd failed");
  thread_ = std::thread([this] {
    name_this_thread("child-reaper");
    run();
  });
}

ChildReaper::~ChildReaper() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(wake_, &one, sizeof one);
  thread_.join();
  for (int fd : added_) close(fd);
  close(wake_);
}

void ChildReaper::adopt(pid_t pid) {
  // The raw call: this glibc's <sys/pidfd.h> declares pidfd_open without C
  // linkage.
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return;
  {
    std::lock_guard lock(mutex_);
    added_.push_back(fd);
    ++watched_;
  }
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(wake_, &one, sizeof one);
}

std::size_t ChildReaper::watched() const {
  std::lock_guard lock(mutex_);
  return watched_;
}

void ChildReaper::run() {
  std::vector<pollfd> fds{{wake_, POLLIN, 0}};
  for (;;) {
    if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
    if (fds[0].revents != 0) {
      uint64_t count = 0;
      [[maybe_unused]] ssize_t n = read(wake_, &count, sizeof count);
      std::lock_guard lock(mutex_);
      if (stopping_) {
        for (std::size_t i = 1; i < fds.size(); ++i) close(fds[i].fd);
        return;
      }
      for (int fd : added_) fds.push_back({fd, POLLIN, 0});
      added_.clear();
    }
    // A pidfd turns readable once its process has ended.
    std::size_t reaped = 0;
    for (std::size_t i = 1; i < fds.size();) {
      if (fds[i].revents == 0) {
        ++i;
        continue;
      }
      siginfo_t info{};
      // ECHILD: someone else waited for it already; either way it is done.
      while (waitid(P_PIDFD, static_cast<id_t>(fds[i].fd), &info, WEXITED) < 0 && errno == EINTR) {
      }
      close(fds[i].fd);
      fds[i] = fds.back();
      fds.pop_back();
      ++reaped;
    }
    if (reaped > 0) {
      std::lock_guard lock(mutex_);
      watched_ -= reaped;
    }
    for (auto& p : fds) p.revents = 0;
  }
}

}  // namespace palomir::commands
