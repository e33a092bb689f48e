#pragma once
// Large buffers that are written once from start to end: every page they touch is a fresh page
// fault. Which page size pays depends on the host (figures in bench/notes.md, "The page size of
// large buffers"):
// - where freed memory stays backed, 512 faults of 4 KiB pages cost far more than one huge page,
//   so buffers of kHugePageBytes or more ask the kernel for transparent huge pages (the price is
//   the unused part of the last 2 MiB page of each);
// - where the host takes freed memory back (a virtual machine whose balloon reports free pages,
//   which Linux does 2 s after they are freed), most memory a query gets must be backed again,
//   and huge pages then cost more on a first query than 4 KiB pages, which the kernel takes from
//   the little memory freed last, and hold more: there large buffers stay on 4 KiB pages.
// largeBufferPages() decides once per process; the calls below follow it.
//   std::string out; out.reserve(n); memory::adviseHugePages(out.data(), out.capacity());
// Functions of the C library and the kernel only; safe from any thread.

#include <cstddef>

namespace common::memory {

enum class PageSize { Base, Huge };

// The rule: `setting` (the ZK_HUGE_PAGES environment variable, for measuring and for hosts the
// test misreads) "on" or "off" decides; otherwise 4 KiB pages where the host takes freed memory
// back, else huge pages.
PageSize choosePageSize(const char* setting, bool hostReclaimsFreedPages);
// choosePageSize for this process, decided on first use.
PageSize largeBufferPages();

// Below this a buffer is left to the ordinary allocator: the saving is small, and every advised
// range costs the kernel a mapping of its own.
inline constexpr size_t kHugePageBytes = size_t{1} << 20;

// Has the C library map every block of kHugePageBytes or more on its own, so that it goes back to
// the system when freed. Left to itself, glibc raises that threshold after the first large free
// and keeps later large blocks in its heaps: after a 100,000-row query the plugin stayed at twice
// its idle size. (Its heaps are not told to keep more free memory for the next query either: the
// heaps of other threads than the first would then keep it for good, since trimming them happens
// only when they free.) Call once at start-up, before threads start.
void mapLargeBlocksAlone();

// A std::string capacity of at least `bytes` whose block the C library maps as whole huge pages
// (64-bit glibc puts 16 bytes before the block, and Linux starts mappings of whole huge pages on a
// huge page), so that adviseHugePages covers all of it rather than leaving up to 4 MiB at its
// ends to 4 KiB pages. Elsewhere the capacity is merely a little larger than asked. Below
// kHugePageBytes, `bytes` itself.
size_t wholeHugePagesCapacity(size_t bytes);

// Asks for the pages largeBufferPages() chose on the whole pages inside [start, start + bytes),
// before they are touched: huge pages, or base pages even where the kernel would pick huge ones
// for any large range. Only advice: ignored below kHugePageBytes, on other systems, and where
// huge pages are off.
void adviseHugePages(const void* start, size_t bytes);

// Gives the whole huge pages (2 MiB, aligned) inside [start, start + bytes) back to the system: for
// scratch memory on huge pages whose contents are no longer needed, which stays usable (its
// contents are lost; Linux gives zeros). The ends are left alone: a huge page given back in part is
// split, and its 4 KiB pages would then come back one fault each.
void releaseHugePages(void* start, size_t bytes);

namespace detail {
// Memory mapped on its own in whole huge pages (2 MiB), aligned and advised as adviseHugePages
// does; the pages are returned to the system when it is freed. nullptr when the system refuses.
void* mapLarge(size_t bytes);
void unmapLarge(void* p, size_t bytes);
}  // namespace detail

}  // namespace common::memory

namespace common {
// The HTTP client still names these here; they go once it names memory:: itself.
using memory::adviseHugePages;
using memory::wholeHugePagesCapacity;
}  // namespace common
