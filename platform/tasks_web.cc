// The web page's module has no threads: its tasks run one after another on
// the calling thread, all as worker 0.
#include "platform/tasks.h"

std::size_t CountWorkers() { return 1; }

void RunTasks(std::size_t count, std::size_t, const Task& task) {
  for (std::size_t t = 0; t < count; ++t) task(t, 0);
}
