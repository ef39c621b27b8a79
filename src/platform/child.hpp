#pragma once

// Child processes started from the search path with an argument list,
// never through a shell.

#include "platform/result.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct ChildRequest {
  // argv[0] is looked up on PATH.
  std::vector<std::string> argv;
  // Fed to the child's standard input, which is then closed; without it
  // the child reads an empty input.
  std::optional<std::string> input;
  // One pipe for both streams, so their output interleaves as written.
  bool interleaveOutput = false;
  // The child is killed and reaped when this passes.
  std::optional<std::chrono::milliseconds> timeout;
  // Polled while the child runs, at least every 200 ms; returning true
  // ends it early, as a deadline does (for a caller that has gone away).
  std::function<bool()> abandoned;
  // A deadline shared by several children, as a point in time; the earlier
  // of this and timeout applies. A child whose deadline has already passed
  // is not started at all.
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

struct ChildResult {
  std::string out; // standard output, or both streams when interleaved
  std::string err; // standard error when kept apart
  int exitStatus = 0;
  int termSignal = 0; // the signal that ended the child, 0 if it exited
  bool deadlineExceeded = false;
  bool abandoned = false;
  // The time the child was given, for the text of a kill at the deadline.
  std::chrono::milliseconds allowed{0};

  // Exited with status 0 and was not ended early: a child stopped at its
  // deadline has not succeeded even if it had just finished.
  bool succeeded() const {
    return !deadlineExceeded && !abandoned && termSignal == 0 && exitStatus == 0;
  }
  // "exit status N", "killed at the 5s deadline", "signal: segmentation
  // fault" and the like; empty on success.
  std::string failureText() const;
};

// Runs the child to its end, or to its deadline, with every output
// collected whole and the child reaped: it never leaves a zombie, and a
// child that closes its outputs but keeps running is still held to the
// deadline. Output that a grandchild writes after the child has ended is
// not waited for. Fails only when it could not start: `exec: "name":
// executable file not found in $PATH`, "not started: the deadline had
// passed" and similar. Every descriptor of the agent other than the
// child's three is closed in it. Safe to call from many threads at once,
// and from a process that does not ignore SIGPIPE.
Result<ChildResult> runChild(const ChildRequest &request);

// Kills every child that runChild runs at this moment, and every child it
// starts from now on, for a process that ends with requests still running:
// their commands would else run on unwatched, past every deadline.
void killRunningChildren();

} // namespace platform
