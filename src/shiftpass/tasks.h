// The tasks of the pass, run at the same time where the system has threads
// (tasks-threads.cc) and one after another where it has none
// (tasks-sequential.cc), with the one lock that guards what they share.
#pragma once

#include <cstddef>

namespace posun {

/// A task of the pass; index is its place among the tasks that run together.
using Task = void (*)(std::size_t index);

/// Runs task(0) to task(count - 1) and returns when all have ended: at once,
/// each of the others on a thread of its own with the interrupt held back,
/// when at_once, else one after another on the calling thread. A task whose
/// thread cannot be started runs on the calling thread after task(0). A task
/// must not wait for one that comes after it.
void RunTasks(Task task, std::size_t count, bool at_once);

/// Holds the tasks' one lock while it lives.
class TaskLock {
 public:
  TaskLock();
  // Defined per system: with threads it lets the lock go.
  ~TaskLock();  // NOLINT(performance-trivially-destructible)
  TaskLock(const TaskLock&) = delete;
  TaskLock& operator=(const TaskLock&) = delete;

  /// Lets the lock go until another task calls WakeTasks, then takes it back.
  void Wait();
};

/// Wakes every task that waits in TaskLock::Wait; call it holding the lock.
void WakeTasks();

}  // namespace posun
