#include "stream/worker_pool.h"

#include <algorithm>
#include <chrono>

#include "common/thread_name.h"

namespace palomir::stream {
namespace {

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

unsigned WorkerPool::default_helpers() {
  unsigned hw = std::thread::hardware_concurrency();
  return hw <= 1 ? 0 : std::min(hw - 1, 3u);
}

WorkerPool::WorkerPool(unsigned helpers) {
  threads_.reserve(helpers);
  for (unsigned slot = 1; slot <= helpers; ++slot) {
    threads_.emplace_back([this, slot] {
      name_this_thread("encode");
      helper_main(slot);
    });
  }
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

void WorkerPool::drain(unsigned slot) {
  for (;;) {
    size_t task = next_.fetch_add(1, std::memory_order_relaxed);
    if (task >= count_) return;
    fn_(ctx_, task, slot);
  }
}

void WorkerPool::run_erased(size_t count, TaskFn fn, void* ctx) {
  if (count == 0) return;
  if (threads_.empty() || count == 1) {
    for (size_t task = 0; task < count; ++task) fn(ctx, task, 0);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    fn_ = fn;
    ctx_ = ctx;
    count_ = count;
    next_.store(0, std::memory_order_relaxed);
    ++batch_;
    open_ = true;
  }
  wake_.notify_all();
  drain(0);
  // Helpers that have not woken yet stay out of this batch.
  {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  // Those inside hold at most one task each. Wait for them on this core for
  // a short while: blocking would give the core away, and on a busy machine
  // getting it back can take far longer than the task.
  const auto spin_until = std::chrono::steady_clock::now() + std::chrono::microseconds(100);
  for (unsigned i = 1; busy_.load(std::memory_order_acquire) != 0; ++i) {
    cpu_relax();
    if (i % 64 == 0 && std::chrono::steady_clock::now() > spin_until) {
      std::unique_lock lock(mutex_);
      done_.wait(lock, [this] { return busy_.load(std::memory_order_acquire) == 0; });
      break;
    }
  }
}

void WorkerPool::helper_main(unsigned slot) {
  uint64_t seen = 0;
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stop_ || (open_ && batch_ != seen); });
    if (stop_) return;
    seen = batch_;
    busy_.fetch_add(1, std::memory_order_relaxed);
    lock.unlock();
    drain(slot);
    if (busy_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      // Taking the mutex orders this with a caller about to block in done_.
      lock.lock();
      done_.notify_all();
    } else {
      lock.lock();
    }
  }
}

}  // namespace palomir::stream
