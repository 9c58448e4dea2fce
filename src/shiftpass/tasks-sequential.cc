// The tasks of the pass one after another, on a system with one thread.
#include "shiftpass/tasks.h"

namespace posun {

void RunTasks(Task task, std::size_t count, bool /*at_once*/) {
  for (std::size_t i = 0; i < count; ++i) task(i);
}

// With one thread nothing else holds the lock.
TaskLock::TaskLock() = default;

TaskLock::~TaskLock() = default;

// No task waits for one that comes after it, so no call comes here while
// another could still wake it; it returns for the caller to look again.
void TaskLock::Wait() {}  // NOLINT(readability-convert-member-functions-to-static)

void WakeTasks() {}

}  // namespace posun
