#pragma once
// Waits for child processes nobody else waits for (handlers the opener
// starts, helpers left by the image a restart replaced), so none stays a
// zombie. One thread, owned and joined: it sleeps in poll() on a pidfd per
// child and a wake-up descriptor, never in a loop of its own.
#include <sys/types.h>

#include <mutex>
#include <thread>
#include <vector>

namespace palomir::commands {

class ChildReaper {
 public:
  ChildReaper();
  ~ChildReaper();  // stops watching; children still running are left to init
  ChildReaper(const ChildReaper&) = delete;
  ChildReaper& operator=(const ChildReaper&) = delete;

  // Waits for `pid` (a child of this process) once it ends. A pid that is no
  // longer a child is ignored.
  void adopt(pid_t pid);
  // How many children are still watched (tests).
  std::size_t watched() const;

 private:
  void run();

  int wake_ = -1;  // eventfd
  mutable std::mutex mutex_;
  std::vector<int> added_;  // pidfds handed over to the thread
  bool stopping_ = false;
  std::size_t watched_ = 0;
  std::thread thread_;
};

}  // namespace palomir::commands

