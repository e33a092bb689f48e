#pragma once
// Tuning of the C library's allocator. glibc keeps a malloc arena per worker thread (up to eight
// per core), and memory freed in each stays there; Windows' heap is shared by all threads and
// gives memory back by itself, so only the trim does anything there.
// Call limitAllocatorArenas before threads start; returnFreedMemory from any thread.

namespace sdk::platform {

void limitAllocatorArenas(int arenas);

// Hands memory the allocator holds but nothing uses back to the system.
void returnFreedMemory();

}  // namespace sdk::platform
