#include "platform/system.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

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
