// The child-process runner. /bin/sh appears here only as a test fixture
// that writes to both streams, exits oddly or outlives its deadline; the
// agent itself never starts a shell.

#include "platform/child.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using platform::ChildRequest;
using platform::ChildResult;
using Clock = std::chrono::steady_clock;

ChildRequest command(std::vector<std::string> argv) {
  ChildRequest request;
  request.argv = std::move(argv);
  return request;
}

ChildRequest shell(const std::string &script) { return command({"sh", "-c", script}); }

ChildRequest interleaved(ChildRequest request) {
  request.interleaveOutput = true;
  return request;
}

ChildResult mustRun(const ChildRequest &request) {
  auto r = platform::runChild(request);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  return r.ok() ? *r : ChildResult{};
}

// Every child the runner started has been reaped: none is left as a zombie.
void expectNoChildrenLeft() {
  int status = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(RunChild, OutputsExitStatusAndFailureTexts) {
  const struct {
    std::string label;
    ChildRequest request;
    std::string out, err;
    int exitStatus, termSignal;
    std::string failure;
  } cases[] = {
      {"streams kept apart", shell("printf out; printf err >&2; printf more"), "outmore", "err", 0,
       0, ""},
      {"streams interleaved as written",
       interleaved(shell("printf 1; printf 2 >&2; printf 3; printf 4 >&2")), "1234", "", 0, 0, ""},
      {"exit status", shell("printf partial; exit 3"), "partial", "", 3, 0, "exit status 3"},
      {"ended by a signal", shell("kill -SEGV $$"), "", "", 0, SIGSEGV,
       "signal: segmentation fault"},
      {"arguments are passed as they are, no shell reads them",
       command({"printf", "%s|", "a b", "$HOME", "';rm -rf x'"}), "a b|$HOME|';rm -rf x'|", "", 0,
       0, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    const ChildResult r = mustRun(c.request);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.exitStatus, c.exitStatus);
    EXPECT_EQ(r.termSignal, c.termSignal);
    EXPECT_EQ(r.failureText(), c.failure);
    EXPECT_EQ(r.succeeded(), c.failure.empty());
  }
  expectNoChildrenLeft();
}

TEST(RunChild, StandardInput) {
  // Larger than a pipe buffer, so feeding and collecting must overlap.
  std::string big;
  for (int i = 0; big.size() < (1u << 20); ++i)
    big += std::to_string(i) + "\n";

  ChildRequest cat = command({"cat"});
  cat.input = big;
  EXPECT_EQ(mustRun(cat).out, big);

  // Without input the child reads end of file at once instead of waiting.
  ChildRequest noInput = command({"cat"});
  noInput.timeout = 10s;
  const ChildResult empty = mustRun(noInput);
  EXPECT_TRUE(empty.succeeded()) << empty.failureText();
  EXPECT_EQ(empty.out, "");

  // A child that exits without reading costs neither a SIGPIPE (which this
  // test process does not ignore) nor a hang.
  ChildRequest ignoresInput = command({"true"});
  ignoresInput.input = big;
  EXPECT_TRUE(mustRun(ignoresInput).succeeded());
  expectNoChildrenLeft();
}

TEST(RunChild, CommandsThatCannotStart) {
  ChildRequest alreadyPassed = command({"true"});
  alreadyPassed.deadline = Clock::now() - 1ms;
  const struct {
    std::string label;
    ChildRequest request;
    std::string error;
  } cases[] = {
      {"not on the search path", command({"qv-no-such-command"}),
       "exec: \"qv-no-such-command\": executable file not found in $PATH"},
      {"no such file", command({"/nonexistent/qv-cmd"}),
       "fork/exec /nonexistent/qv-cmd: No such file or directory"},
      {"no command", command({}), "exec: no command"},
      {"deadline already passed", alreadyPassed, "not started: the deadline had passed"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    const auto r = platform::runChild(c.request);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
  expectNoChildrenLeft();
}

TEST(RunChild, DeadlineKillsAndReaps) {
  const struct {
    std::string label;
    std::string script;
  } cases[] = {
      {"a child that sleeps", "printf started; exec sleep 30"},
      // Its pipes are closed, so only its exit, or the deadline, ends the wait.
      {"a child that closes its outputs and runs on", "exec >&- 2>&-; exec sleep 30"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    ChildRequest request = shell(c.script);
    request.timeout = 300ms;
    const auto began = Clock::now();
    const ChildResult r = mustRun(request);
    EXPECT_LT(Clock::now() - began, 20s); // the child alone would take 30 s
    EXPECT_TRUE(r.deadlineExceeded);
    EXPECT_FALSE(r.succeeded());
    EXPECT_EQ(r.termSignal, SIGKILL);
    EXPECT_EQ(r.failureText(), "killed at the 300ms deadline");
  }

  // A shared deadline counts from its own start, not from the child's.
  ChildRequest shared = shell("exec sleep 30");
  shared.deadline = Clock::now() + 2500ms;
  const ChildResult r = mustRun(shared);
  EXPECT_TRUE(r.deadlineExceeded);
  EXPECT_EQ(r.failureText().rfind("killed at the 2.", 0), 0u) << r.failureText();
  expectNoChildrenLeft();
}

TEST(RunChild, AbandonedRequestEndsTheChild) {
  int polls = 0;
  ChildRequest request = shell("exec sleep 30");
  request.timeout = 20s;
  request.abandoned = [&polls] { return ++polls >= 2; };
  const ChildResult r = mustRun(request);
  EXPECT_TRUE(r.abandoned);
  EXPECT_FALSE(r.deadlineExceeded);
  EXPECT_FALSE(r.succeeded());
  EXPECT_EQ(r.failureText(), "killed: the request was abandoned");
  EXPECT_EQ(polls, 2);
  expectNoChildrenLeft();
}

TEST(RunChild, GrandchildHoldingThePipeDoesNotDelayTheResult) {
  ChildRequest request = shell("sleep 30 & echo $!");
  request.timeout = 20s;
  const ChildResult r = mustRun(request);
  EXPECT_TRUE(r.succeeded()) << r.failureText();
  EXPECT_FALSE(r.deadlineExceeded);
  const pid_t grandchild = static_cast<pid_t>(std::stol(r.out));
  ASSERT_GT(grandchild, 1);
  EXPECT_EQ(::kill(grandchild, SIGKILL), 0);
  expectNoChildrenLeft();
}

TEST(RunChild, AgentDescriptorsAreClosedInTheChild) {
  // Like the listening socket: a descriptor without close-on-exec.
  const int leaky = ::dup2(STDERR_FILENO, 57);
  ASSERT_EQ(leaky, 57);
  ASSERT_EQ(::fcntl(leaky, F_GETFD) & FD_CLOEXEC, 0);
  // The control shows that /proc/self/fd reveals an inherited descriptor.
  EXPECT_EQ(mustRun(command({"test", "-e", "/proc/self/fd/2"})).exitStatus, 0);
  EXPECT_EQ(mustRun(command({"test", "-e", "/proc/self/fd/57"})).exitStatus, 1);
  ::close(leaky);
}

TEST(RunChild, ConcurrentChildrenKeepTheirOwnOutput) {
  // Each thread's pipes must reach only its own child, or a sibling holding
  // a write end would keep another caller's output from ending.
  std::vector<std::string> outputs(6);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    threads.emplace_back([i, &outputs] {
      ChildRequest cat = command({"cat"});
      cat.input = std::string(100000 + i, static_cast<char>('a' + i));
      cat.timeout = 20s;
      auto r = platform::runChild(cat);
      outputs[i] = r.ok() ? r->out : r.error();
    });
  }
  for (auto &t : threads)
    t.join();
  for (std::size_t i = 0; i < outputs.size(); ++i)
    EXPECT_EQ(outputs[i], std::string(100000 + i, static_cast<char>('a' + i))) << i;
  expectNoChildrenLeft();
}

} // namespace
