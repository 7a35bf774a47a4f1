// Running a job's tasks on several cores at once. tasks_threads.cc runs
// them on threads of the standard library, on POSIX systems and on Windows
// (whose MinGW build has the POSIX model of threads); tasks_web.cc, for the
// web page's module, which has no threads, runs them one after another on
// the calling thread. CMake picks the one.
#ifndef TRACKLOOM_PLATFORM_TASKS_H_
#define TRACKLOOM_PLATFORM_TASKS_H_

#include <cstddef>
#include <functional>

/// A task: called with its number and the number of the worker that runs
/// it, below the workers asked for, so that it can use that worker's work.
using Task = std::function<void(std::size_t task, std::size_t worker)>;

/// The most workers that CountWorkers gives.
inline constexpr std::size_t kMaxWorkers = 16;

/// The workers that this machine runs at once: its hardware threads, at
/// least 1 and at most kMaxWorkers; 1 on the web.
std::size_t CountWorkers();

/// Runs task(t, w) once for every t below `count` on up to `workers`
/// workers at once, the calling thread among them, and returns when all
/// have ended: a worker runs one task at a time, never two with the same w
/// at once, and takes the next task not yet taken. Where a thread cannot be
/// started, the workers that could be do all the tasks. On threads, the
/// first exception that a task throws is thrown again once all have ended.
void RunTasks(std::size_t count, std::size_t workers, const Task& task);

#endif  // TRACKLOOM_PLATFORM_TASKS_H_
