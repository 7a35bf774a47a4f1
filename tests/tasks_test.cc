// The tasks of a job on several workers (platform/tasks.h): natively on
// threads, on the web one after another.
#include "platform/tasks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

// Every task runs once, on a worker numbered below those asked for (at
// least one), and no worker runs two tasks at once, for counts of tasks
// and workers from none to more workers than tasks.
TEST(TasksTest, EveryTaskRunsOnceAndNoWorkerRunsTwoAtOnce) {
  const struct {
    std::size_t count;
    std::size_t workers;
  } kJobs[] = {{0, 4},   {1, 1}, {1, kMaxWorkers}, {7, 3}, {195, kMaxWorkers},
               {100, 1}, {5, 0}, {40, 200}};
  for (const auto& job : kJobs) {
    SCOPED_TRACE(std::to_string(job.count) + " tasks on " + std::to_string(job.workers));
    const std::size_t named = std::max<std::size_t>(job.workers, 1);
    const auto runs = std::make_unique<std::atomic<int>[]>(job.count + 1);
    const auto busy = std::make_unique<std::atomic<bool>[]>(named);
    std::atomic<int> out_of_range{0};
    std::atomic<int> overlaps{0};
    RunTasks(job.count, job.workers, [&](std::size_t task, std::size_t worker) {
      if (task >= job.count || worker >= named) {
        ++out_of_range;
        return;
      }
      if (busy[worker].exchange(true)) ++overlaps;
      // A little work, so that the tasks of different workers overlap.
      std::atomic<std::size_t> sum{0};
      for (std::size_t i = 0; i < 2000; ++i) sum += i * task;
      ++runs[task];
      busy[worker] = false;
    });
    EXPECT_EQ(0, out_of_range.load());
    EXPECT_EQ(0, overlaps.load());
    for (std::size_t t = 0; t < job.count; ++t) ASSERT_EQ(1, runs[t].load()) << "task " << t;
  }
}

// The workers run at once, each with a number of its own: the first task
// of each waits until all have begun, so that two workers given one
// number would be seen at once. (The web module runs one task at a time.)
TEST(TasksTest, TheWorkersRunAtOnceEachUnderItsOwnNumber) {
#ifdef __EMSCRIPTEN__
  GTEST_SKIP() << "the web module has no threads";
#else
  constexpr std::size_t kWorkers = 4;
  constexpr std::size_t kCount = 3 * kWorkers;
  std::atomic<bool> busy[kWorkers] = {};
  std::atomic<std::size_t> begun{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> out_of_range{0};
  // Bounds the wait, so that a runner that never starts a worker fails
  // instead of hanging; the workers of a sound one meet at once.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  RunTasks(kCount, kWorkers, [&](std::size_t task, std::size_t worker) {
    if (worker >= kWorkers) {
      ++out_of_range;
      return;
    }
    if (busy[worker].exchange(true)) ++overlaps;
    if (task < kWorkers) {
      ++begun;
      while (begun < kWorkers && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
      }
    }
    busy[worker] = false;
  });
  EXPECT_EQ(kWorkers, begun.load());
  EXPECT_EQ(0, overlaps.load());
  EXPECT_EQ(0, out_of_range.load());
#endif
}

TEST(TasksTest, TheWorkersAreAtLeastOneAndAtMostTheCap) {
  EXPECT_GE(CountWorkers(), 1U);
  EXPECT_LE(CountWorkers(), kMaxWorkers);
}

// A task that throws ends no other: they all run, and the exception is
// thrown again once they have. (The web module catches no exception.)
TEST(TasksTest, AThrowingTaskIsReportedAfterAllTheOthersRan) {
#ifdef __EMSCRIPTEN__
  GTEST_SKIP() << "the web module catches no exception";
#else
  constexpr std::size_t kCount = 50;
  std::atomic<int> runs[kCount] = {};
  EXPECT_THROW(RunTasks(kCount, 4,
                        [&](std::size_t task, std::size_t) {
                          ++runs[task];
                          if (task == 3 || task == 30) throw std::runtime_error("task failed");
                        }),
               std::runtime_error);
  for (std::size_t t = 0; t < kCount; ++t) EXPECT_EQ(1, runs[t].load()) << "task " << t;
#endif
}

}  // namespace
