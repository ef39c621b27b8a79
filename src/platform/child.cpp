#include "platform/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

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

int waitForChild(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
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

} // namespace

std::string ChildResult::failureText() const {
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

  const std::string input = request.input.value_or(std::string());
  std::size_t written = 0;
  Fd stdinFd = std::move(in->write);
  if (input.empty())
    stdinFd.reset();
  else
    setNonBlocking(stdinFd.get());

  ChildResult result;
  Fd outFd = std::move(out->read);
  Fd errFd = err ? std::move(err->read) : Fd();
  const auto deadline =
      request.timeout ? Clock::now() + *request.timeout : Clock::time_point::max();
  std::array<char, 16384> buf{};
  bool killed = false;

  while (outFd || errFd || stdinFd) {
    std::array<pollfd, 3> fds{};
    nfds_t n = 0;
    const auto watch = [&](Fd &fd, short events) {
      if (fd)
        fds[n++] = pollfd{fd.get(), events, 0};
    };
    watch(outFd, POLLIN);
    watch(errFd, POLLIN);
    watch(stdinFd, POLLOUT);

    int waitMs = 200; // short enough to notice an abandoned request
    if (request.timeout) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      waitMs = static_cast<int>(std::max<long long>(0, std::min<long long>(left, waitMs)));
    }
    const int ready = ::poll(fds.data(), n, waitMs);
    if (ready < 0 && errno != EINTR)
      break;
    if (Clock::now() >= deadline) {
      result.deadlineExceeded = true;
      killed = true;
    } else if (request.abandoned && request.abandoned()) {
      result.abandoned = true;
      killed = true;
    }
    if (killed) {
      ::kill(pid, SIGKILL);
      break;
    }
    for (nfds_t i = 0; i < n && ready > 0; ++i) {
      if (fds[i].revents == 0)
        continue;
      if (stdinFd && fds[i].fd == stdinFd.get()) {
        if (fds[i].revents & (POLLERR | POLLHUP)) {
          stdinFd.reset();
          continue;
        }
        const ssize_t w = ::write(stdinFd.get(), input.data() + written, input.size() - written);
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
  }

  const int status = waitForChild(pid);
  if (WIFEXITED(status))
    result.exitStatus = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    result.termSignal = WTERMSIG(status);
  return result;
}

} // namespace platform
