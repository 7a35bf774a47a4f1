// The tasks of a job on threads of the standard library, which POSIX
// systems and MinGW's Windows build have alike.
#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/tasks.h"

std::size_t CountWorkers() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kMaxWorkers);
}

void RunTasks(std::size_t count, std::size_t workers, const Task& task) {
  workers = std::min(workers, count);
  std::atomic<std::size_t> next{0};
  std::mutex failure_lock;
  std::exception_ptr failure;
  const auto run_worker = [&](std::size_t worker) {
    for (std::size_t t = next++; t < count; t = next++) {
      try {
        task(t, worker);
      } catch (...) {
        const std::lock_guard<std::mutex> lock(failure_lock);
        if (!failure) failure = std::current_exception();
      }
    }
  };
  std::vector<std::thread> threads;
  try {
    threads.reserve(workers > 0 ? workers - 1 : 0);
    for (std::size_t w = 1; w < workers; ++w) threads.emplace_back(run_worker, w);
  } catch (const std::system_error&) {
    // No more threads to be had: those started and this one do the rest.
  } catch (const std::bad_alloc&) {
  }
  run_worker(0);
  for (std::thread& thread : threads) thread.join();
  if (failure) std::rethrow_exception(failure);
}
