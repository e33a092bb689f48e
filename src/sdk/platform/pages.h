#pragma once
// Memory straight from the system, beside the C library's allocator: anonymous read/write pages,
// zero-filled. Linux maps them with mmap and can back them with huge pages; Windows gives plain
// VirtualAlloc pages and has no huge-page hints (large pages there need a privilege Grafana's
// service account lacks), so those calls do nothing there.
// Stateless; safe from any thread.

#include <cstddef>

namespace sdk::platform {

size_t pageSize();

// nullptr when the system refuses.
void* mapPages(size_t bytes);
// Gives back a whole block from mapPages or mapAlignedPages, with the size it was asked with.
void unmapPages(void* p, size_t bytes);

// `bytes` pages starting on a multiple of `align` (a power of two): over-mapped, then trimmed
// (Linux) or taken again at the aligned start (Windows).
void* mapAlignedPages(size_t bytes, size_t align);

// Hints that [start, start + bytes), page-aligned, should sit on huge pages, or on base pages
// only (also where the system would otherwise pick huge pages for any large mapping).
void adviseHugePages(void* start, size_t bytes);
void adviseBasePages(void* start, size_t bytes);

// Whether the system's host takes the memory this system frees back (free page reporting by a
// virtual machine's balloon device), so that a page freed some seconds earlier has to be backed
// by the host again when it is next touched. False where that cannot be told.
bool hostReclaimsFreedPages();
// Gives the page-aligned [start, start + bytes) back to the system; the memory stays usable, its
// contents are lost. Nothing on Windows, where the range may be the C library's heap.
void discardPages(void* start, size_t bytes);

// Where the system keeps large blocks apart from the allocator's arenas on request (glibc's
// mmap threshold); nothing elsewhere.
void mapBlocksAbove(size_t bytes);

}  // namespace sdk::platform
