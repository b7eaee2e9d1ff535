#include "stream/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using palomir::stream::WorkerPool;

TEST(WorkerPool, RunsEveryTaskExactlyOncePerBatch) {
  for (unsigned helpers : {0u, 1u, 3u}) {
    WorkerPool pool(helpers);
    EXPECT_EQ(pool.helpers(), helpers);
    for (size_t count : {size_t(0), size_t(1), size_t(2), size_t(7), size_t(200)}) {
      for (int batch = 0; batch < 20; ++batch) {
        std::vector<std::atomic<int>> runs(count);
        std::atomic<bool> bad_slot{false};
        auto task = [&](size_t i, unsigned slot) {
          if (slot > helpers) bad_slot = true;
          runs[i].fetch_add(1);
        };
        pool.run(count, task);
        for (size_t i = 0; i < count; ++i) ASSERT_EQ(runs[i].load(), 1) << helpers << "/" << count;
        EXPECT_FALSE(bad_slot);
      }
    }
  }
}

TEST(WorkerPool, ResultsAreVisibleToTheCallerAfterRun) {
  WorkerPool pool(2);
  std::vector<uint64_t> out(64);  // plain writes, published by run()
  for (int batch = 0; batch < 50; ++batch) {
    auto task = [&](size_t i, unsigned) { out[i] = i * 1000 + batch; };
    pool.run(out.size(), task);
    for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], i * 1000 + batch);
  }
}

TEST(WorkerPool, SlotsAreNeverSharedWithinABatch) {
  WorkerPool pool(3);
  std::vector<std::atomic<int>> inside(4);
  std::atomic<bool> overlap{false};
  auto task = [&](size_t, unsigned slot) {
    if (inside[slot].fetch_add(1) != 0) overlap = true;
    std::this_thread::yield();
    inside[slot].fetch_sub(1);
  };
  for (int batch = 0; batch < 50; ++batch) pool.run(40, task);
  EXPECT_FALSE(overlap);
}
