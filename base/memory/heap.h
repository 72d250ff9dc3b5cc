// The program's heap settings.
//
// Received data passes through the heap in pieces of up to a few MiB (the
// chunks of a download, pages of rules and query rows, the transport's
// frames), each allocated and freed again for every message. Left to its
// defaults, the C library's allocator hands the free top of each arena back
// to the system whenever it outgrows twice the largest piece seen, and
// takes it back on the next message: on a long stream that is a round trip
// to the kernel and a page fault for every page of nearly every message,
// which cost downloads several times their transfer time. Holding freed
// memory for reuse keeps a stream's working set mapped, and a process's
// peak memory stays what its largest moment needs.
#ifndef KELTO_BASE_MEMORY_HEAP_H_
#define KELTO_BASE_MEMORY_HEAP_H_

#include <cstdint>

namespace kelto::memory {

// Makes the allocator keep freed memory for reuse instead of returning it
// to the system after each use: pieces below 32 MiB come from the arenas,
// and an arena gives memory back only once 64 MiB of it lie free at its
// top; and it keeps to eight arenas, and under a limit on the address
// space (`ulimit -v`) to one for each 512 MiB of it, so that threads and
// buffers find room. Call at the start of main, before any thread starts;
// later calls change nothing. A no-op with an allocator other than the GNU C
// library's.
void KeepFreedHeapForReuse();

// The address space that the allocator's arenas beyond the first may
// take, for work that counts what fits under a limit on it: 64 MiB for
// each arena that the settings above allow beyond the first, and 64 MiB
// more for the moment in which one is made (the allocator maps twice its
// size to align it). 0 where every thread allocates from the first (below
// 1 GiB of a limit, or with an allocator other than the GNU C library's).
uint64_t ArenaAddressSpace();

}  // namespace kelto::memory

#endif  // KELTO_BASE_MEMORY_HEAP_H_
