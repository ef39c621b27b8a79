#include "platform/workers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Tasks that each hold their thread until the test lets them go.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  int running = 0;
  int peak = 0;
  int done = 0;
  bool open = false;
  int permits = 0; // tasks that may end before the gate opens
  std::vector<int> order;

  void hold(int id) {
    std::unique_lock lock(mutex);
    ++running;
    peak = std::max(peak, running);
    order.push_back(id);
    changed.notify_all();
    changed.wait_for(lock, 20s, [&] { return open || permits > 0; });
    if (!open && permits > 0)
      --permits;
    --running;
    ++done;
    changed.notify_all();
  }
  bool waitFor(auto predicate) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return predicate(); });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
  // Lets one held task end.
  void letOneGo() {
    std::lock_guard lock(mutex);
    ++permits;
    changed.notify_all();
  }
};

TEST(WorkerPool, WorkQueuedBehindBlockedTasksStillGetsThreads) {
  // Posted back to back, while the first thread is still starting: the
  // later tasks must not wait for a task to end before they get a thread.
  platform::WorkerPool pool(64);
  Gate gate;
  constexpr int tasks = 8;
  for (int i = 0; i < tasks; ++i)
    pool.post([&gate, i] { gate.hold(i); });
  EXPECT_TRUE(gate.waitFor([&] { return gate.running == tasks; }))
      << "only " << gate.running << " of " << tasks << " tasks got a thread";
  gate.release();
  ASSERT_TRUE(gate.waitFor([&] { return gate.done == tasks; }));

  // A task posted later, when every thread is idle, runs too.
  bool ran = false;
  pool.post([&] {
    std::lock_guard lock(gate.mutex);
    ran = true;
    gate.changed.notify_all();
  });
  EXPECT_TRUE(gate.waitFor([&] { return ran; }));
}

TEST(WorkerPool, WorkBeyondTheBoundWaitsInOrder) {
  platform::WorkerPool pool(3);
  Gate gate;
  for (int i = 0; i < 6; ++i)
    pool.post([&gate, i] { gate.hold(i); });
  ASSERT_TRUE(gate.waitFor([&] { return gate.running == 3; }));
  // One thread at a time is freed, and the task it takes is seen to start
  // before the next is freed, so the starts below are the order in which
  // the queue hands tasks out (letting all go at once would race them).
  for (std::size_t started = 4; started <= 6; ++started) {
    gate.letOneGo();
    ASSERT_TRUE(gate.waitFor([&] { return gate.order.size() == started; }));
  }
  gate.release();
  ASSERT_TRUE(gate.waitFor([&] { return gate.done == 6; }));
  EXPECT_EQ(gate.peak, 3);
  // The three that waited started in the order they were posted.
  ASSERT_EQ(gate.order.size(), 6U);
  EXPECT_EQ(std::vector<int>(gate.order.begin() + 3, gate.order.end()),
            (std::vector<int>{3, 4, 5}));
}

} // namespace
