#include "platform/workers.hpp"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

namespace platform {

struct WorkerPool::State {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> queue;
  std::size_t maxThreads = 0;
  std::size_t threads = 0;
  std::size_t idle = 0;
  // Threads started but not yet at their first task: at most one at a
  // time, see post().
  std::size_t starting = 0;
  bool stopping = false;
};

namespace {

constexpr auto idleLifetime = std::chrono::seconds(60);

void runWorker(std::shared_ptr<WorkerPool::State> state);

// A handler's stack does not follow the stack limit the agent was started
// with: under "ulimit -s unlimited" the C library gives new threads only
// 2 MiB, and reading a deeply nested JSON body recurses once per level.
// Only the pages a thread touches are ever backed by memory.
constexpr std::size_t workerStackBytes = std::size_t(16) << 20;

void *workerMain(void *arg) {
  std::unique_ptr<std::shared_ptr<WorkerPool::State>> state(
      static_cast<std::shared_ptr<WorkerPool::State> *>(arg));
  runWorker(std::move(*state));
  return nullptr;
}

// Under the lock. A thread that cannot be made now (the user's process
// limit reached for a moment) leaves the counts as they were, so the next
// task tries again; the waiting ones are answered by their queue timers.
void startThread(const std::shared_ptr<WorkerPool::State> &state) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0)
    return;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, workerStackBytes);
  auto *arg = new std::shared_ptr<WorkerPool::State>(state);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, workerMain, arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete arg;
    return;
  }
  ++state->threads;
  ++state->starting;
}

void runWorker(std::shared_ptr<WorkerPool::State> state) {
  std::unique_lock lock(state->mutex);
  --state->starting;
  // This thread takes one task; if more wait than free threads can take,
  // the next thread starts now, so work queued behind blocked tasks gets a
  // thread one start after another.
  if (state->queue.size() > state->idle + 1 && state->threads < state->maxThreads &&
      !state->stopping)
    startThread(state);
  for (;;) {
    if (state->queue.empty()) {
      ++state->idle;
      const bool woken = state->wake.wait_for(
          lock, idleLifetime, [&] { return state->stopping || !state->queue.empty(); });
      --state->idle;
      if (!woken || state->queue.empty()) {
        --state->threads;
        return;
      }
    }
    auto task = std::move(state->queue.front());
    state->queue.pop_front();
    lock.unlock();
    task();
    // The task's captures must die before the lock is taken again: they
    // may hold connections whose destruction posts back to the I/O side.
    task = nullptr;
    lock.lock();
  }
}

} // namespace

WorkerPool::WorkerPool(std::size_t maxThreads) : state_(std::make_shared<State>()) {
  state_->maxThreads = maxThreads == 0 ? 1 : maxThreads;
}

WorkerPool::~WorkerPool() {
  std::lock_guard lock(state_->mutex);
  state_->stopping = true;
  state_->wake.notify_all();
}

// A burst of short tasks is mostly done by the threads already running
// before a new one would be ready, so threads start one at a time: while one
// is starting, further work only queues, and that thread starts the next
// if the queue still needs it. A burst of 256 calls so costs a handful of
// threads instead of one per call.
void WorkerPool::post(std::function<void()> task) {
  std::lock_guard lock(state_->mutex);
  state_->queue.push_back(std::move(task));
  if (state_->idle > 0)
    state_->wake.notify_one();
  if (state_->idle + state_->starting >= state_->queue.size() ||
      state_->threads >= state_->maxThreads || state_->starting > 0)
    return;
  startThread(state_);
}

} // namespace platform
