#pragma once
// A few persistent threads that help the calling thread with one batch of
// independent tasks at a time. The caller always works too, so a batch
// completes even when the helpers never get a core.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace palomir::stream {

class WorkerPool {
 public:
  // Helpers for the other cores: hardware threads - 1, at most 3.
  static unsigned default_helpers();

  explicit WorkerPool(unsigned helpers);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  unsigned helpers() const { return static_cast<unsigned>(threads_.size()); }

  // Calls f(task, slot) for every task in [0, count) and returns when all
  // have finished. slot is 0 on the caller and 1..helpers() on the helpers,
  // so tasks can pick per-thread buffers. One batch at a time per pool.
  // Does not allocate.
  template <class F>
  void run(size_t count, F& f) {
    run_erased(count, [](void* ctx, size_t task, unsigned slot) { (*static_cast<F*>(ctx))(task, slot); },
               &f);
  }

 private:
  using TaskFn = void (*)(void*, size_t, unsigned);
  void run_erased(size_t count, TaskFn fn, void* ctx);
  void helper_main(unsigned slot);
  void drain(unsigned slot);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  // Guarded by mutex_.
  uint64_t batch_ = 0;  // raised for every batch
  bool open_ = false;   // helpers may still join the current batch
  bool stop_ = false;
  // Helpers inside the current batch; raised under mutex_ while open_.
  std::atomic<unsigned> busy_{0};
  TaskFn fn_ = nullptr;
  void* ctx_ = nullptr;
  size_t count_ = 0;
  // Claimed by whoever is inside the batch.
  std::atomic<size_t> next_{0};
  std::vector<std::thread> threads_;
};

}  // namespace palomir::stream
