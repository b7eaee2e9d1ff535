#include "stream/worker_pool.h"

#include <algorithm>

namespace palomir::stream {

unsigned WorkerPool::default_helpers() {
  unsigned hw = std::thread::hardware_concurrency();
  return hw <= 1 ? 0 : std::min(hw - 1, 3u);
}

WorkerPool::WorkerPool(unsigned helpers) {
  threads_.reserve(helpers);
  for (unsigned slot = 1; slot <= helpers; ++slot) {
    threads_.emplace_back([this, slot] { helper_main(slot); });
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
  // Helpers that have not woken yet stay out of this batch; wait only for
  // those already working on it.
  std::unique_lock lock(mutex_);
  open_ = false;
  done_.wait(lock, [this] { return busy_ == 0; });
}

void WorkerPool::helper_main(unsigned slot) {
  uint64_t seen = 0;
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stop_ || (open_ && batch_ != seen); });
    if (stop_) return;
    seen = batch_;
    ++busy_;
    lock.unlock();
    drain(slot);
    lock.lock();
    if (--busy_ == 0) done_.notify_all();
  }
}

}  // namespace palomir::stream
