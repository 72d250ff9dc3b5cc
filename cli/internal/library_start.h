// What the gRPC library needs of the system as it starts, checked before
// it starts: it aborts the program when it finds no descriptor for its
// pollers, and a call waits for ever on a thread of its that never
// started.
#ifndef KELTO_CLI_INTERNAL_LIBRARY_START_H_
#define KELTO_CLI_INTERNAL_LIBRARY_START_H_

#include "base/concurrency/room.h"
#include "base/errors/error.h"

namespace kelto::cli::internal {

// The descriptors that the library takes as it starts (two event pollers,
// each with its wakeup), and the connection's socket. Short of the socket,
// the call fails with a status of its own.
inline constexpr int kChannelDescriptors = 5;

// What the library takes, once it has started, beside the calls of a
// command that works through many items (concurrency::RoomFor): the
// threads its pool adds when calls back up (one a second), a connection
// made again (its socket, and the handshake's pipes while the old one
// closes), and the memory of the connection and of the library's own
// bookkeeping, which it does not survive running out of.
inline constexpr concurrency::SlotNeeds kLibraryBeside = {
    .threads = 2,
    .descriptors = kChannelDescriptors,
    .address_space = uint64_t{16} << 20,
};

// The threads that the library starts with its first connection, on the
// default stacks of the process: a timer thread and two executors as it
// starts, then an event engine with a timer thread and a pool of a thread
// a core (at least two, at most 32), which may start one more while its
// first ones are still starting. It counts the cores that the system
// configures, or one where it cannot tell the core it runs on.
int LibraryThreads();

// Fails with the system's error when `count` more descriptors cannot be
// open at once now; leaves none open.
errors::Error CheckDescriptors(int count);

// Fails with the system's error when `count` more threads on the default
// stacks cannot run at once now; returns once they have all been joined.
errors::Error CheckThreads(int count);

}  // namespace kelto::cli::internal

#endif  // KELTO_CLI_INTERNAL_LIBRARY_START_H_
