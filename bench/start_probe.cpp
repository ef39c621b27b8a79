// Time from spawning a server to its first complete 200 from /api/health,
// measured in one compiled process so that the figure is the server's start
// and not the cost of an interpreter spawning and polling it.
//
// Usage: start_probe PORT COMMAND [ARG...]
//        start_probe --exit COMMAND [ARG...]
// Prints the microseconds on stdout. With --exit it times the spawn of a
// command to its exit instead (for /bin/true: what starting any program
// costs on this machine, the floor under every start-up figure). The server's output goes to
// /dev/null; the probe ends only the one process it spawned (SIGTERM, then waits).

#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

// Polls often enough that the wait between a refused connect and the next
// try stays far below the figure measured.
constexpr timespec retryPause{0, 50'000};
constexpr auto giveUpAfter = std::chrono::seconds(10);

// 200, another status, or -1 when the connection failed before a whole reply.
int askHealth(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int status = -1;
  if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const std::string request =
        "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
        "\r\nConnection: close\r\n\r\n";
    std::string reply;
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      // Read to the end of the reply (Content-Length) so the clock stops at
      // the whole answer, not at its first bytes.
      char buf[4096];
      size_t bodyStart = std::string::npos, length = 0;
      for (;;) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
          break;
        reply.append(buf, static_cast<size_t>(n));
        if (bodyStart == std::string::npos) {
          const size_t end = reply.find("\r\n\r\n");
          if (end == std::string::npos)
            continue;
          bodyStart = end + 4;
          std::string head = reply.substr(0, end);
          for (char &c : head)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          constexpr std::string_view name = "\r\ncontent-length:";
          if (const size_t at = head.find(name); at != std::string::npos)
            length = std::strtoul(head.c_str() + at + name.size(), nullptr, 10);
        }
        if (reply.size() - bodyStart >= length) {
          if (reply.rfind("HTTP/1.1 ", 0) == 0)
            status = std::atoi(reply.c_str() + 9);
          break;
        }
      }
    }
  }
  close(fd);
  return status;
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s PORT COMMAND [ARG...]\n", argv[0]);
    return 2;
  }
  const bool toExit = std::string_view(argv[1]) == "--exit";
  const int port = toExit ? 0 : std::atoi(argv[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

  const auto start = Clock::now();
  pid_t pid = 0;
  if (const int err = posix_spawnp(&pid, argv[2], &actions, nullptr, argv + 2, environ); err != 0) {
    std::fprintf(stderr, "cannot start %s: %s\n", argv[2], std::strerror(err));
    return 1;
  }
  int result = 1;
  if (toExit) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    const auto took = std::chrono::duration<double, std::micro>(Clock::now() - start);
    std::printf("%.0f\n", took.count());
    posix_spawn_file_actions_destroy(&actions);
    return 0;
  }
  for (;;) {
    if (const int status = askHealth(port); status == 200) {
      const auto took = std::chrono::duration<double, std::micro>(Clock::now() - start);
      std::printf("%.0f\n", took.count());
      result = 0;
      break;
    }
    if (int ignored = 0; waitpid(pid, &ignored, WNOHANG) == pid) {
      std::fprintf(stderr, "%s exited before answering\n", argv[2]);
      return 1;
    }
    if (Clock::now() - start > giveUpAfter) {
      std::fprintf(stderr, "%s did not answer within 10 s\n", argv[2]);
      break;
    }
    nanosleep(&retryPause, nullptr);
  }
  kill(pid, SIGTERM);
  int ignored = 0;
  while (waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
  }
  posix_spawn_file_actions_destroy(&actions);
  return result;
}
