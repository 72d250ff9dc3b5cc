#include "base/memory/heap.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kelto::memory {

// Above the largest piece a stream passes through the heap (chunks and
// frames of a few MiB) and at the allocator's own ceiling for pieces kept
// in arenas, so that larger ones are still mapped on their own and
// returned at once.
constexpr int kMmapThreshold = 32 << 20;
// Far above a stream's working set, so a stream never trims, yet a burst
// of many MiB freed at once is still returned.
constexpr int kTrimThreshold = 64 << 20;
// Each arena but the first reserves 64 MiB of address space when it is
// made (and again each time it outgrows that), and left to itself the
// allocator makes up to eight per processor as threads meet in it: with a
// download per thread that took most of a limited address space and left
// no room to start threads.
constexpr int kArenaMax = 8;
// Under a limit on the address space, one arena for each this much of it,
// so that the reservations of the arenas beyond the first take at most an
// eighth of the limit: below 1 GiB every thread allocates from the first,
// which grows in place.
constexpr rlim_t kAddressSpacePerArena = rlim_t{512} << 20;

// The most arenas the allocator may make in this process.
int ArenaMax() {
  rlimit limit;
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return kArenaMax;
  }
  return static_cast<int>(
      std::clamp<rlim_t>(limit.rlim_cur / kAddressSpacePerArena, 1, kArenaMax));
}

// The address space of an arena beyond the first: the allocator's
// HEAP_MAX_SIZE, twice its largest mapping threshold on a 64-bit system.
constexpr uint64_t kArenaAddressSpace = uint64_t{64} << 20;

uint64_t ArenaAddressSpace() {
#if defined(__GLIBC__)
  const int arenas = ArenaMax();
  if (arenas <= 1) return 0;
  return static_cast<uint64_t>(arenas) * kArenaAddressSpace;
#else
  return 0;
#endif
}

void KeepFreedHeapForReuse() {
#if defined(__GLIBC__)
  // Setting either turns off the allocator's own adjustment of both.
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
  mallopt(M_ARENA_MAX, ArenaMax());
#endif
}

}  // namespace kelto::memory
