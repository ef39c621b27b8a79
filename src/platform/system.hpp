#pragma once

// Small facilities of the operating system: the log line, the kernel's
// random source, a constant-time comparison and the clock.

#include "platform/result.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace platform {

// Writes "YYYY/MM/DD HH:MM:SS message" in local time to standard error.
void logLine(std::string_view message);

// Reads n bytes from the kernel's CSPRNG; fails with the system's message.
Result<std::string> randomBytes(std::size_t n);

// True when a and b hold the same bytes. Texts of different lengths are
// unequal at once; for equal lengths the time does not depend on where
// they differ.
bool constantTimeEqual(std::string_view a, std::string_view b);

// Raises the soft limit on open descriptors to the hard limit, so a
// thousand idle browser connections do not exhaust the default 1024.
void raiseOpenFileLimit();

// Asks the kernel to back a large buffer with huge pages before it is
// filled: on virtual machines a fault per 4 KiB page costs more than the
// copy itself. A no-op for small buffers or where the kernel declines.
void adviseHugePages(const void *data, std::size_t size);

// One allocator arena for all threads: the agent's threads rarely
// allocate at once, and memory freed by any of them can then be handed
// back by releaseFreeMemory (per-thread arenas keep their tops).
void tuneAllocator();

// Hands memory that the allocator holds free back to the kernel, so a
// rare reply of megabytes does not stay resident for the agent's lifetime.
// A large block kept for reuse (keepLargeBlock) goes with it.
void releaseFreeMemory();

// Room for a large body that arrives piece by piece, from any thread. A
// block freed at a call's end and allocated anew by the next call is often
// not found again: small allocations made meanwhile split the free room,
// the next block comes from fresh pages and the old ones stay resident, so
// a run of calls held two bodies where one was needed. The last such block
// is kept instead and given to the next call it fits; releaseFreeMemory
// lets go of it.
struct LargeBlockDelete {
  void operator()(char *bytes) const;
};
struct LargeBlock {
  std::unique_ptr<char[], LargeBlockDelete> bytes;
  std::size_t size = 0;
};
// The kept block when it holds size bytes, else a new one of size (pages
// taken as they are written); empty when none can be had.
LargeBlock takeLargeBlock(std::size_t size);
// Keeps block for the next call unless one is kept already.
void keepLargeBlock(LargeBlock block);
// How many blocks are out for calls, neither kept nor freed. A call whose
// caller has gone may hold its block past the moment free memory was
// released, and keep it after that: whoever releases must come back while
// any is out.
std::size_t largeBlocksInUse();

// Takes the pages of the program's own machine code out of the process's
// resident memory once start-up is over; the code that serving still runs
// is read back from the page cache when next used. Does nothing where the
// code cannot be found or any of its pages was changed in memory.
void releaseStartupCode();

// The agent's own process id.
std::int64_t currentProcessID();

// Whether the id names one of the agent's own threads (the first one's id is
// the process id): kill(2) given any of them signals the whole process.
bool isOwnThreadID(std::int64_t id);

// Whole seconds since the Unix epoch.
std::int64_t unixSeconds();

} // namespace platform
