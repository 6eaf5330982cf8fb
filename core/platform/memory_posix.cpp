#include "core/platform/memory.h"

#include <sys/mman.h>

#include <atomic>
#include <new>

namespace platform {
namespace {

std::atomic<int> failuresToInject{0};

// Takes one injected failure, if any is left.
bool injectFailure() {
  int left = failuresToInject.load();
  while (left > 0 && !failuresToInject.compare_exchange_weak(left, left - 1)) {
  }
  return left > 0;
}

}  // namespace

void* allocatePages(std::size_t bytes) {
  if (injectFailure()) throw std::bad_alloc();
  void* pages = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED) throw std::bad_alloc();
  return pages;
}

void freePages(void* pages, std::size_t bytes) { ::munmap(pages, bytes); }

void failPageAllocationsForTesting(int count) { failuresToInject.store(count); }

}  // namespace platform
