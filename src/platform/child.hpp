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
  // Polled while the child runs; returning true ends it early, as a
  // deadline does (for a caller that has gone away).
  std::function<bool()> abandoned;
};

struct ChildResult {
  std::string out; // standard output, or both streams when interleaved
  std::string err; // standard error when kept apart
  int exitStatus = 0;
  int termSignal = 0; // the signal that ended the child, 0 if it exited
  bool deadlineExceeded = false;
  bool abandoned = false;

  bool succeeded() const { return termSignal == 0 && exitStatus == 0; }
  // "exit status N", "signal: killed" and the like; empty on success.
  std::string failureText() const;
};

// Runs the child to its end, or to its deadline, with every output
// collected whole and the child reaped. Fails only when it could not start:
// `exec: "name": executable file not found in $PATH` and similar. Every
// descriptor of the agent other than the child's three is closed in it.
Result<ChildResult> runChild(const ChildRequest &request);

} // namespace platform
