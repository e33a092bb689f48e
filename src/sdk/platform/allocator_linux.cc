/*
 * Caps glibc's arenas through mallopt and releases free heap memory through malloc_trim.
 */
#include "sdk/platform/allocator.h"

#include <malloc.h>

namespace sdk::platform {

void limitAllocatorArenas(int arenas) { ::mallopt(M_ARENA_MAX, arenas); }

void returnFreedMemory() { ::malloc_trim(0); }

}  // namespace sdk::platform
