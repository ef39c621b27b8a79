#pragma once

// The deadline of what a connection waits for, with as little timer work as
// exact timeouts allow. Internal to the HTTP layer.

#include "platform/http/server_impl.hpp"

namespace platform {

// Every request moves a connection's deadline, usually later. Re-arming a
// timer each time costs the reactor a timerfd update and a cancelled wait
// that completes as a handler of its own. Instead the deadline is a plain
// time point, and at most one wait is armed, never later than the deadline:
// a later deadline leaves it alone, and when it fires early it waits again
// until the deadline. Only an earlier deadline (the linger at close) re-arms.
// I/O thread only.
class Deadline {
public:
  explicit Deadline(const Executor &executor) : timer_(executor) {}

  // Owner::onDeadline runs once the deadline has passed, unless set moves
  // it first or cancel is called. The armed wait keeps the owner alive.
  template <typename Owner> void set(Clock::time_point when, Owner &owner) {
    deadline_ = when;
    if (!armed_ || when < armedAt_)
      arm(when, owner.shared_from_this());
  }

  // Drops the armed wait, at close, so it no longer keeps the owner alive.
  void cancel() {
    ++generation_;
    armed_ = false;
    timer_.cancel();
  }

private:
  template <typename OwnerPtr> void arm(Clock::time_point when, OwnerPtr owner) {
    // A wait still pending completes as cancelled; its generation is stale.
    timer_.expires_at(when);
    armed_ = true;
    armedAt_ = when;
    timer_.async_wait([this, generation = ++generation_,
                       owner = std::move(owner)](const beast::error_code &ec) mutable {
      if (generation != generation_)
        return;
      armed_ = false;
      if (ec)
        return;
      if (Clock::now() < deadline_) {
        arm(deadline_, std::move(owner));
        return;
      }
      owner->onDeadline();
    });
  }

  Timer timer_;
  Clock::time_point deadline_{};
  Clock::time_point armedAt_{};
  unsigned generation_ = 0;
  bool armed_ = false;
};

} // namespace platform
