#include "core/platform/memory.h"

#include <sys/mman.h>

#include <new>

namespace platform {

void* allocatePages(std::size_t bytes) {
  void* pages = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED) throw std::bad_alloc();
  return pages;
}

void freePages(void* pages, std::size_t bytes) { ::munmap(pages, bytes); }

}  // namespace platform
