#pragma once

// The bounded pool of threads that runs blocking handlers.

#include <cstddef>
#include <functional>
#include <memory>

namespace platform {

// Threads for handlers that block. Threads are started only when work
// arrives and no thread is free, up to a bound, and end after a minute
// without work, so an idle agent holds none. Work beyond the bound waits
// in order. Threads are detached: a task still running when the process
// leaves does not hold the exit up.
class WorkerPool {
public:
  explicit WorkerPool(std::size_t maxThreads);
  ~WorkerPool();
  WorkerPool(const WorkerPool &) = delete;
  WorkerPool &operator=(const WorkerPool &) = delete;

  void post(std::function<void()> task);

  struct State;

private:
  std::shared_ptr<State> state_;
};

} // namespace platform
