#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "runerror/runerror.h"
#include "runerror/sysio.h"
#include "shiftpass/tasks.h"

namespace posun {

// The module number that this file's check sites print.
constexpr Module kModule{6};
namespace {

std::mutex task_mutex;
std::condition_variable task_woken;

// Starts task(index) on a thread of its own; returns false when the system
// gives no thread.
bool Start(std::vector<std::thread>& threads, Task task, std::size_t index) {
  try {
    threads.emplace_back(task, index);
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace

void RunTasks(Task task, std::size_t count, bool at_once) {
  std::vector<std::thread> threads;
  std::vector<std::size_t> left;
  if (at_once && count > 1) {
    threads.reserve(count - 1);
    // A new thread starts with the mask of the thread that starts it, so the
    // interrupt and a lease break stay with this one.
    if (!HoldInterrupt()) CheckIo(kModule);
    for (std::size_t i = 1; i < count; ++i)
      if (!Start(threads, task, i)) left.push_back(i);
    ReleaseInterrupt();
    CheckIo(kModule);
  } else {
    for (std::size_t i = 1; i < count; ++i) left.push_back(i);
  }
  if (count > 0) task(0);
  for (std::size_t i : left) task(i);
  for (std::thread& thread : threads) thread.join();
}

TaskLock::TaskLock() { task_mutex.lock(); }

TaskLock::~TaskLock() { task_mutex.unlock(); }

// It waits on the lock that this object holds.
void TaskLock::Wait() {  // NOLINT(readability-convert-member-functions-to-static)
  std::unique_lock<std::mutex> held(task_mutex, std::adopt_lock);
  task_woken.wait(held);
  held.release();
}

void WakeTasks() { task_woken.notify_all(); }

}  // namespace posun
