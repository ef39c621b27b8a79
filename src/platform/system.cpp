#include "platform/system.hpp"

#include <malloc.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <utility>

namespace platform {

void logLine(std::string_view message) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line(stamp, n);
  line.append(message);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

Result<std::string> randomBytes(std::size_t n) {
  std::string out(n, '\0');
  std::size_t filled = 0;
  while (filled < n) {
    const ssize_t got = getrandom(out.data() + filled, n - filled, 0);
    if (got < 0) {
      if (errno == EINTR)
        continue;
      return makeError(std::strerror(errno));
    }
    filled += static_cast<std::size_t>(got);
  }
  return out;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  // Accumulate every difference so the loop never ends early; volatile
  // keeps the compiler from turning it into an early-exit comparison.
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

void raiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

void adviseHugePages(const void *data, std::size_t size) {
  constexpr std::uintptr_t hugePage = 2 * 1024 * 1024;
  if (size < 2 * hugePage)
    return;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + hugePage - 1) & ~(hugePage - 1);
  const std::uintptr_t last = (begin + size) & ~(hugePage - 1);
  if (last > first)
    madvise(reinterpret_cast<void *>(first), last - first, MADV_HUGEPAGE);
}

void tuneAllocator() { mallopt(M_ARENA_MAX, 1); }

namespace {
std::mutex keptBlockMutex;
LargeBlock keptBlock;       // under keptBlockMutex
std::size_t liveBlocks = 0; // under keptBlockMutex; the kept one counts
} // namespace

void LargeBlockDelete::operator()(char *bytes) const {
  delete[] bytes;
  std::lock_guard lock(keptBlockMutex);
  --liveBlocks;
}

LargeBlock takeLargeBlock(std::size_t size) {
  {
    std::lock_guard lock(keptBlockMutex);
    if (keptBlock.bytes && keptBlock.size >= size)
      return std::exchange(keptBlock, {});
  }
  char *const bytes = new (std::nothrow) char[size];
  if (!bytes)
    return {};
  {
    std::lock_guard lock(keptBlockMutex);
    ++liveBlocks;
  }
  adviseHugePages(bytes, size);
  return {LargeBlock{decltype(LargeBlock::bytes)(bytes), size}};
}

std::size_t largeBlocksInUse() {
  std::lock_guard lock(keptBlockMutex);
  return liveBlocks - (keptBlock.bytes ? 1 : 0);
}

void keepLargeBlock(LargeBlock block) {
  LargeBlock extra; // freed after the lock is let go: freeing takes it
  std::lock_guard lock(keptBlockMutex);
  if (keptBlock.bytes)
    extra = std::move(block);
  else
    keptBlock = std::move(block);
}

void releaseFreeMemory() {
  LargeBlock dropped;
  {
    std::lock_guard lock(keptBlockMutex);
    dropped = std::exchange(keptBlock, {});
  }
  dropped.bytes.reset();
  malloc_trim(0);
}

void releaseStartupCode() {
  struct stat exe {};
  if (stat("/proc/self/exe", &exe) != 0)
    return;
  std::FILE *smaps = std::fopen("/proc/self/smaps", "re");
  if (smaps == nullptr)
    return;
  // Only the executable's own read-only, executable, private file mapping
  // qualifies. Its pages are never written, so dropping them loses nothing:
  // a later use faults them in again from the file's page cache. Writable
  // and RELRO mappings hold relocated copies that exist nowhere else, and
  // a code page that was changed in memory (a debugger's breakpoint, an
  // uprobe) is a private copy too; Anonymous above zero shows one.
  std::uintptr_t begin = 0, end = 0;
  bool candidate = false;
  char line[512];
  while (std::fgets(line, sizeof line, smaps) != nullptr) {
    std::uintptr_t b = 0, e = 0;
    char perms[5] = {};
    unsigned long long offset = 0, inode = 0;
    unsigned major = 0, minor = 0;
    if (std::sscanf(line, "%" SCNxPTR "-%" SCNxPTR " %4s %llx %x:%x %llu", &b, &e, perms, &offset,
                    &major, &minor, &inode) == 7) {
      candidate = std::strcmp(perms, "r-xp") == 0 && inode == exe.st_ino &&
                  makedev(major, minor) == exe.st_dev;
      begin = b;
      end = e;
      continue;
    }
    unsigned long long anonymousKiB = 0;
    if (candidate && std::sscanf(line, "Anonymous: %llu kB", &anonymousKiB) == 1) {
      if (anonymousKiB == 0)
        madvise(reinterpret_cast<void *>(begin), end - begin, MADV_DONTNEED);
      candidate = false;
    }
  }
  std::fclose(smaps);
}

std::int64_t currentProcessID() { return static_cast<std::int64_t>(getpid()); }

bool isOwnThreadID(std::int64_t id) {
  if (id == currentProcessID())
    return true;
  const std::string task = "/proc/self/task/" + std::to_string(id);
  return id > 0 && ::access(task.c_str(), F_OK) == 0;
}

std::int64_t unixSeconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

} // namespace platform
