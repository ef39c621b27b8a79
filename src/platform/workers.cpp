#include "platform/workers.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace platform {

struct WorkerPool::State {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> queue;
  std::size_t maxThreads = 0;
  std::size_t threads = 0;
  std::size_t idle = 0;
  bool stopping = false;
};

namespace {

constexpr auto idleLifetime = std::chrono::seconds(60);

void runWorker(std::shared_ptr<WorkerPool::State> state) {
  std::unique_lock lock(state->mutex);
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

void WorkerPool::post(std::function<void()> task) {
  std::lock_guard lock(state_->mutex);
  state_->queue.push_back(std::move(task));
  if (state_->idle >= state_->queue.size() || state_->threads >= state_->maxThreads) {
    state_->wake.notify_one();
    return;
  }
  ++state_->threads;
  std::thread(runWorker, state_).detach();
}

} // namespace platform
