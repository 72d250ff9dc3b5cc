// What the registry's operations (temp_registry.cc) and the ending of the
// process on a signal or an abort (temp_cleanup.cc) share.
//
// The registry's lock is the only lock either of them takes, and the only
// one held while another thread may wait for it. It is held
// - by each registry operation, for one file system call, and by each
//   HoldOffCleanUp, for one small file's write and sync, each as long as
//   the file system takes, in a thread that blocks every ending signal
//   from before it takes the lock until after it lets go, and that
//   allocates, frees and waits for nothing else meanwhile: no signal
//   handler runs in a thread that holds it, so every such holder lets go
//   once its file system calls return;
// - by the clean-up thread on a signal and by the abort path, from when
//   they take it until the process is gone, so that no file is created or
//   moved once the files are removed.
// The signal handler takes it only on the abort path. Whoever waits for
// the lock therefore waits for a holder's file system calls or for the end
// of the process, and no wait has a limit of its own: a file system that
// keeps a holder's call waiting holds up the clean-up as long. A kernel
// fault in a holder ends the process at once, blocked or not; an abort
// called by a holder itself finds the lock its own and ends the process
// without removing the files.
#ifndef KELTO_BASE_FILE_TEMP_REGISTRY_INTERNAL_H_
#define KELTO_BASE_FILE_TEMP_REGISTRY_INTERNAL_H_

#include <signal.h>

namespace kelto::file::internal {

// Every signal whose default action ends the process and that can be
// caught, but SIGXFSZ, which is ignored instead.
const sigset_t& EndingSignals();

// Takes the registry's lock, waiting as long as another thread holds it,
// removes every registered file and never lets go: only for a thread that
// is about to end the process. Called from a signal handler too, which
// the lock's holders rule out as described above. Returns without
// removing anything where this thread holds the lock already.
void RemoveRegisteredFilesForGood();

}  // namespace kelto::file::internal

#endif  // KELTO_BASE_FILE_TEMP_REGISTRY_INTERNAL_H_
