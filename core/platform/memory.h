#pragma once

#include <cstddef>

namespace platform {

/// Reserves and commits `bytes` of zeroed memory straight from the system,
/// so that freeing it gives it back to the system at once. Throws
/// std::bad_alloc when the system refuses (address space or commit limit).
void* allocatePages(std::size_t bytes);
void freePages(void* pages, std::size_t bytes);

}  // namespace platform
