/*
 * Ignores the arena limit and lets _heapmin release unused heap memory.
 */
#include "sdk/platform/allocator.h"

#include <malloc.h>

namespace sdk::platform {

void limitAllocatorArenas(int) {}

void returnFreedMemory() { ::_heapmin(); }

}  // namespace sdk::platform
