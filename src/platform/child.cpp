#include "platform/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_set>

extern char **environ;

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

// A descriptor that closes itself.
class Fd {
public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd &&o) noexcept : fd_(o.release()) {}
  Fd &operator=(Fd &&o) noexcept {
    reset(o.release());
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = fd;
  }
  explicit operator bool() const { return fd_ >= 0; }

private:
  int fd_ = -1;
};

struct Pipe {
  Fd read, write;
};

Result<Pipe> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return makeError(std::string("pipe: ") + std::strerror(errno));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

std::string signalName(int sig) {
  switch (sig) {
  case SIGKILL:
    return "killed";
  case SIGTERM:
    return "terminated";
  case SIGINT:
    return "interrupt";
  case SIGSEGV:
    return "segmentation fault";
  case SIGABRT:
    return "aborted";
  case SIGPIPE:
    return "broken pipe";
  default: {
    const char *d = ::strsignal(sig);
    return d != nullptr ? std::string(d) : "signal " + std::to_string(sig);
  }
  }
}

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// The children being run now, for killRunningChildren. A number leaves the
// set under its lock as it is reaped, so no kill can reach a process that
// has taken the number over since.
std::mutex runningMutex;
std::unordered_set<pid_t> running;
bool ending = false; // killRunningChildren has run: the process is ending

void track(pid_t pid) {
  const std::lock_guard lock(runningMutex);
  if (ending)
    ::kill(pid, SIGKILL);
  running.insert(pid);
}

// waitpid for one child; the set loses it once it is reaped.
pid_t reap(pid_t pid, int &status, int options) {
  const std::lock_guard lock(runningMutex);
  pid_t r = 0;
  while ((r = ::waitpid(pid, &status, options)) < 0 && errno == EINTR) {
  }
  if (r == pid)
    running.erase(pid);
  return r;
}

int waitForChild(pid_t pid) {
  // Waits for the end without reaping, so the lock is held only for a
  // reap that returns at once.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  int status = 0;
  reap(pid, status, 0);
  return status;
}

// A descriptor that becomes readable when the child ends, so that the
// wait for its exit can share the poll with its pipes and the deadline.
// Kernels without pidfd_open get an empty Fd and the caller polls.
Fd openPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return Fd(static_cast<int>(fd));
  }
#endif
  (void)pid;
  return Fd();
}

// Writes with SIGPIPE held back for this thread, so that a child that exits
// before reading its input costs an EPIPE rather than the whole process,
// whether or not the program ignores SIGPIPE. A SIGPIPE that this write
// raised is taken off the thread before the mask is restored.
ssize_t writeWithoutSigpipe(int fd, const char *data, std::size_t size) {
  sigset_t pipeOnly, previous, pending;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);
  sigemptyset(&pending);
  ::sigpending(&pending);
  const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
  const ssize_t w = ::write(fd, data, size);
  const int saved = errno;
  if (w < 0 && saved == EPIPE && !wasPending) {
    const timespec none{0, 0};
    while (::sigtimedwait(&pipeOnly, nullptr, &none) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = saved;
  return w;
}

// Reads what the pipe holds without waiting for its writers. Used once the
// child has ended: whatever it wrote is in the pipe already, and a
// grandchild that inherited the pipe must not keep the caller waiting. The
// cap stops a grandchild that keeps writing.
void drainPipe(Fd &fd, std::string &dst) {
  constexpr std::size_t cap = std::size_t(4) << 20;
  setNonBlocking(fd.get());
  std::array<char, 16384> buf{};
  std::size_t taken = 0;
  while (taken < cap) {
    const ssize_t r = ::read(fd.get(), buf.data(), buf.size());
    if (r < 0 && errno == EINTR)
      continue;
    if (r <= 0)
      break;
    dst.append(buf.data(), static_cast<std::size_t>(r));
    taken += static_cast<std::size_t>(r);
  }
  fd.reset();
}

// A short duration text: "5s", "2.5s", "250ms".
std::string durationText(std::chrono::milliseconds d) {
  const long long ms = d.count();
  if (ms < 1000)
    return std::to_string(ms) + "ms";
  std::string text = std::to_string(ms / 1000);
  if (const long long rest = ms % 1000; rest != 0) {
    std::string fraction = std::to_string(rest);
    fraction.insert(0, 3 - fraction.size(), '0');
    while (fraction.back() == '0')
      fraction.pop_back();
    text += "." + fraction;
  }
  return text + "s";
}

// Holds the spawn attributes for one child: default dispositions and an
// empty mask, since the agent blocks its shutdown signals and ignores
// SIGPIPE and a child must not inherit either.
class SpawnSetup {
public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup &) = delete;
  SpawnSetup &operator=(const SpawnSetup &) = delete;

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

// Feeds the child its input and gathers its output until it has been
// reaped into status, or until its deadline or its caller's departure.
Result<ChildResult> collect(const ChildRequest &request, pid_t pid, Clock::time_point deadline,
                            Clock::time_point started, Pipe &in, Pipe &out,
                            std::optional<Pipe> &err, std::optional<int> &status);

} // namespace

void killRunningChildren() {
  const std::lock_guard lock(runningMutex);
  ending = true;
  for (const pid_t pid : running)
    ::kill(pid, SIGKILL);
}

std::string ChildResult::failureText() const {
  if (deadlineExceeded)
    return "killed at the " + durationText(allowed) + " deadline";
  if (abandoned)
    return "killed: the request was abandoned";
  if (termSignal != 0)
    return "signal: " + signalName(termSignal);
  if (exitStatus != 0)
    return "exit status " + std::to_string(exitStatus);
  return {};
}

Result<ChildResult> runChild(const ChildRequest &request) {
  if (request.argv.empty() || request.argv[0].empty())
    return makeError("exec: no command");
  const std::string &name = request.argv[0];

  const auto started = Clock::now();
  auto deadline = Clock::time_point::max();
  if (request.timeout)
    deadline = started + *request.timeout;
  if (request.deadline)
    deadline = std::min(deadline, *request.deadline);
  if (deadline <= started)
    return makeError("not started: the deadline had passed");

  auto in = makePipe();
  auto out = makePipe();
  if (!in.ok())
    return makeError(in.error());
  if (!out.ok())
    return makeError(out.error());
  std::optional<Pipe> err;
  if (!request.interleaveOutput) {
    auto e = makePipe();
    if (!e.ok())
      return makeError(e.error());
    err = std::move(*e);
  }

  SpawnSetup setup;
  posix_spawn_file_actions_adddup2(&setup.actions, in->read.get(), 0);
  posix_spawn_file_actions_adddup2(&setup.actions, out->write.get(), 1);
  posix_spawn_file_actions_adddup2(&setup.actions, err ? err->write.get() : out->write.get(), 2);
  // The listening socket and client connections are not close-on-exec;
  // close everything above the standard three in the child.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

  std::vector<char *> argv;
  for (const auto &a : request.argv)
    argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int rc =
      ::posix_spawnp(&pid, name.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  if (rc != 0) {
    if (rc == ENOENT && name.find('/') == std::string::npos)
      return makeError("exec: \"" + name + "\": executable file not found in $PATH");
    return makeError("fork/exec " + name + ": " + std::strerror(rc));
  }
  in->read.reset();
  out->write.reset();
  if (err)
    err->write.reset();

  std::optional<int> status;
  // Whatever ends this call early (an allocation that fails while output
  // piles up) must not leave the child running unwatched, or a zombie once
  // it ends: it is killed and reaped on the way out.
  struct Reaper {
    pid_t pid;
    std::optional<int> &status;
    ~Reaper() {
      if (!status) {
        ::kill(pid, SIGKILL);
        waitForChild(pid);
      }
    }
  } reaper{pid, status};
  track(pid);
  try {
    return collect(request, pid, deadline, started, *in, *out, err, status);
  } catch (const std::bad_alloc &) {
    // The output collected so far has gone with the unwinding.
    return makeError("collecting output: cannot allocate memory");
  }
}

namespace {

Result<ChildResult> collect(const ChildRequest &request, pid_t pid, Clock::time_point deadline,
                            Clock::time_point started, Pipe &in, Pipe &out,
                            std::optional<Pipe> &err, std::optional<int> &status) {
  ChildResult result;
  if (deadline != Clock::time_point::max())
    result.allowed = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - started);

  const std::string input = request.input.value_or(std::string());
  std::size_t written = 0;
  Fd stdinFd = std::move(in.write);
  if (input.empty())
    stdinFd.reset();
  else
    setNonBlocking(stdinFd.get());

  Fd outFd = std::move(out.read);
  Fd errFd = err ? std::move(err->read) : Fd();
  Fd exitFd = openPidFd(pid);
  std::array<char, 16384> buf{};
  const auto reapIfEnded = [&] {
    int s = 0;
    if (reap(pid, s, WNOHANG) == pid)
      status = s;
  };

  // Runs until the child has been reaped. Its exit, rather than the end of
  // its pipes, is what ends the wait: a grandchild may hold the pipes open,
  // and a child may close them and run on.
  while (!status) {
    std::array<pollfd, 4> fds{};
    nfds_t n = 0;
    const auto watch = [&](Fd &fd, short events) {
      if (fd)
        fds[n++] = pollfd{fd.get(), events, 0};
    };
    watch(outFd, POLLIN);
    watch(errFd, POLLIN);
    watch(stdinFd, POLLOUT);
    watch(exitFd, POLLIN);

    // Short enough to notice an abandoned request; without a pidfd, the
    // only sign of the exit of a child that has closed its pipes is a
    // poll of waitpid.
    long long waitMs = 200;
    if (!exitFd && !outFd && !errFd)
      waitMs = 5;
    if (deadline != Clock::time_point::max()) {
      const long long left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      waitMs = std::max<long long>(0, std::min(left + 1, waitMs));
    }
    const int ready = ::poll(fds.data(), n, static_cast<int>(waitMs));
    if (ready < 0 && errno != EINTR) {
      const std::string why = std::string("poll: ") + std::strerror(errno);
      ::kill(pid, SIGKILL);
      status = waitForChild(pid);
      return makeError(why);
    }

    for (nfds_t i = 0; i < n && ready > 0; ++i) {
      if (fds[i].revents == 0)
        continue;
      if (exitFd && fds[i].fd == exitFd.get())
        continue;
      if (stdinFd && fds[i].fd == stdinFd.get()) {
        if (fds[i].revents & (POLLERR | POLLHUP)) {
          stdinFd.reset();
          continue;
        }
        const ssize_t w =
            writeWithoutSigpipe(stdinFd.get(), input.data() + written, input.size() - written);
        if (w > 0)
          written += static_cast<std::size_t>(w);
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size())
          stdinFd.reset();
        continue;
      }
      Fd &src = (outFd && fds[i].fd == outFd.get()) ? outFd : errFd;
      std::string &dst = (&src == &outFd) ? result.out : result.err;
      const ssize_t r = ::read(src.get(), buf.data(), buf.size());
      if (r > 0)
        dst.append(buf.data(), static_cast<std::size_t>(r));
      else if (r == 0 || (errno != EINTR && errno != EAGAIN))
        src.reset();
    }

    reapIfEnded();
    if (status)
      break;
    // The pid is still ours until it is reaped, so this kill cannot reach
    // a process that has taken over the number.
    if (Clock::now() >= deadline)
      result.deadlineExceeded = true;
    else if (request.abandoned && request.abandoned())
      result.abandoned = true;
    if (result.deadlineExceeded || result.abandoned) {
      ::kill(pid, SIGKILL);
      status = waitForChild(pid);
    }
  }

  if (!result.deadlineExceeded && !result.abandoned) {
    if (outFd)
      drainPipe(outFd, result.out);
    if (errFd)
      drainPipe(errFd, result.err);
  }
  if (WIFEXITED(*status))
    result.exitStatus = WEXITSTATUS(*status);
  else if (WIFSIGNALED(*status))
    result.termSignal = WTERMSIG(*status);
  return result;
}

} // namespace

} // namespace platform
