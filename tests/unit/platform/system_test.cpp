#include "platform/system.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

// Resident KiB of this test program's own executable code mapping, read
// independently of the code under test; -1 when it is not found.
long long ownCodeResidentKiB() {
  struct stat exe {};
  if (stat("/proc/self/exe", &exe) != 0)
    return -1;
  std::FILE *smaps = std::fopen("/proc/self/smaps", "re");
  if (smaps == nullptr)
    return -1;
  long long found = -1;
  bool inCode = false;
  char line[512];
  while (std::fgets(line, sizeof line, smaps) != nullptr) {
    char perms[5] = {};
    unsigned long long inode = 0;
    if (std::sscanf(line, "%*x-%*x %4s %*x %*x:%*x %llu", perms, &inode) == 2) {
      inCode = std::strcmp(perms, "r-xp") == 0 && inode == exe.st_ino;
      continue;
    }
    long long kib = 0;
    if (inCode && std::sscanf(line, "Rss: %lld kB", &kib) == 1) {
      found = kib;
      inCode = false;
    }
  }
  std::fclose(smaps);
  return found;
}

TEST(ReleaseStartupCode, DropsResidentCodePagesAndTheCodeStillRuns) {
  const long long before = ownCodeResidentKiB();
  ASSERT_GT(before, 0);
  platform::releaseStartupCode();
  const long long after = ownCodeResidentKiB();
  EXPECT_LT(after, before);
  // Whatever runs next is faulted back in from the file.
  EXPECT_TRUE(platform::constantTimeEqual("same", "same"));
  EXPECT_FALSE(platform::constantTimeEqual("same", "diff"));
  EXPECT_GT(ownCodeResidentKiB(), 0);
}

} // namespace

// The process's resident memory, from /proc/self/statm.
static long residentKiB() {
  long pages = 0, resident = 0;
  FILE *f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr)
    return -1;
  const int read = std::fscanf(f, "%ld %ld", &pages, &resident);
  std::fclose(f);
  return read == 2 ? resident * (sysconf(_SC_PAGESIZE) / 1024) : -1;
}

// A run of large calls reuses one block instead of leaving the last one's
// pages resident beside a new one; it goes when free memory is released.
TEST(LargeBlock, KeptForTheNextCallThatFitsAndReleasedWithFreeMemory) {
  platform::releaseFreeMemory(); // nothing kept from another test
  constexpr std::size_t size = 4 * 1024 * 1024;
  ASSERT_EQ(platform::largeBlocksInUse(), 0u);
  platform::LargeBlock first = platform::takeLargeBlock(size);
  ASSERT_TRUE(first.bytes);
  EXPECT_EQ(platform::largeBlocksInUse(), 1u);
  const char *const kept = first.bytes.get();
  platform::keepLargeBlock(std::move(first));
  EXPECT_EQ(platform::largeBlocksInUse(), 0u); // kept is not in use

  platform::LargeBlock smaller = platform::takeLargeBlock(size / 2);
  EXPECT_EQ(smaller.bytes.get(), kept);
  EXPECT_EQ(smaller.size, size);
  // Nothing is kept while that one is in use: a second call gets its own.
  platform::LargeBlock other = platform::takeLargeBlock(size / 2);
  ASSERT_TRUE(other.bytes);
  EXPECT_NE(other.bytes.get(), kept);
  EXPECT_EQ(platform::largeBlocksInUse(), 2u);
  platform::keepLargeBlock(std::move(smaller));
  platform::keepLargeBlock(std::move(other)); // one is kept already: freed
  EXPECT_EQ(platform::largeBlocksInUse(), 0u);

  EXPECT_NE(platform::takeLargeBlock(size + 1).bytes.get(), kept); // too small to reuse
  // A block dropped without being kept (its call's body went away) is no
  // longer out either.
  EXPECT_EQ(platform::largeBlocksInUse(), 0u);

  // The kept block's pages leave the process with the free memory. The
  // sanitizers' allocators hold freed memory back on purpose, so only the
  // plain build can see it go.
  platform::LargeBlock touched = platform::takeLargeBlock(size);
  ASSERT_EQ(touched.bytes.get(), kept);
  std::memset(touched.bytes.get(), 1, size);
  platform::keepLargeBlock(std::move(touched));
  [[maybe_unused]] const long before = residentKiB();
  platform::releaseFreeMemory();
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LT(residentKiB(), before - 3 * 1024);
#endif
}
