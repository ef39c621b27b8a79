#pragma once

// The memory of the objects every request makes and drops, kept per thread
// for the next one of its kind. Internal to the HTTP layer.

#include <cstddef>
#include <memory>
#include <new>

namespace platform {

// A base that gives Kind its own allocation: a freed block is kept on the
// thread that frees it, a few per kind, and the next object of the kind
// made there takes it. Each keep-alive request makes and drops its
// exchange and its parser, and the allocator's paths for them cost more
// than setting them up. The objects are still made and destroyed afresh;
// only their memory is kept.
template <typename Kind> class Recycled {
public:
  static void *operator new(std::size_t size) {
    Shelf *shelf = shelfOf();
    if (size == sizeof(Kind) && shelf != nullptr && shelf->count > 0)
      return shelf->blocks[--shelf->count];
    return ::operator new(size);
  }
  static void operator delete(void *block, std::size_t size) {
    Shelf *shelf = shelfOf();
    if (size == sizeof(Kind) && shelf != nullptr && shelf->count < kept) {
      shelf->blocks[shelf->count++] = block;
      return;
    }
    // The unsized form: clang declares the global sized one only when asked.
    ::operator delete(block);
  }

private:
  // A thread works on a few requests at a time at most.
  static constexpr int kept = 4;
  struct Shelf {
    void *blocks[kept];
    int count = 0;
    ~Shelf() {
      while (count > 0)
        ::operator delete(blocks[--count]);
      gone = true;
    }
  };
  // Set once the thread's shelf is destroyed (at its exit), so an object
  // freed later on that thread, by a static destructor say, keeps nothing.
  static inline thread_local bool gone = false;
  static Shelf *shelfOf() {
    if (gone)
      return nullptr;
    thread_local Shelf shelf;
    return &shelf;
  }
};

// The first block of a connection's read buffer: a request whose head
// comes in one read (nearly all) never needs a larger one.
struct ReadBlock : Recycled<ReadBlock> {
  static constexpr std::size_t bytes = 512;
  char data[bytes];
};

// The allocator of a connection's read buffer. A waiting connection gives
// its buffer back, and the next request's first read takes one anew: up to
// a ReadBlock, that block comes from the thread's shelf; a buffer grown
// past it is the general allocator's.
template <typename T> class ReadBufferAllocator {
public:
  using value_type = T;
  ReadBufferAllocator() = default;
  template <typename U> ReadBufferAllocator(const ReadBufferAllocator<U> &) noexcept {}

  T *allocate(std::size_t n) {
    if (n * sizeof(T) <= ReadBlock::bytes)
      return reinterpret_cast<T *>((new ReadBlock)->data);
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T *p, std::size_t n) noexcept {
    if (n * sizeof(T) <= ReadBlock::bytes) {
      delete reinterpret_cast<ReadBlock *>(p);
      return;
    }
    std::allocator<T>().deallocate(p, n);
  }
  friend bool operator==(const ReadBufferAllocator &, const ReadBufferAllocator &) { return true; }
};

} // namespace platform
