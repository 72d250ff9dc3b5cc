// Failing each allocation of a program's run in turn, every run a fresh
// process.
//
// What a program sets up once, on first use, is made by the first run in a
// process and found made by every later one: a test that fails each
// allocation of some work in turn within its own process meets none of
// those set-ups after its first pass, nor a set-up half made by a failed
// one. Run as a fresh process each time, with the preloaded library
// (FailAllocationsEnvValue), the program meets its set-ups as it does when
// it is run for real.
//
//   testutil::FailEachAllocationInTurn(
//       testutil::KeltoBinary(), options,
//       {.max_size = SIZE_MAX, .every = INT_MAX, .other_threads_only = true},
//       [&](long n, const testutil::RunResult& r) { ... });
#ifndef KELTO_TESTING_ALLOC_FAULT_FAIL_IN_TURN_H_
#define KELTO_TESTING_ALLOC_FAULT_FAIL_IN_TURN_H_

#include <functional>
#include <string>

#include "testing/alloc_fault/alloc_fault.h"
#include "testing/run_binary.h"

namespace kelto::testutil {

struct InTurn {
  // The allocations chosen by the counting run, and the runs where the one
  // to fail was failed.
  long allocations = 0;
  int failed = 0;
};

// Runs `path` with `options` and the preloaded library, first with
// `every_one` armed to count the allocations it chooses, then once for
// each of those, n = 1, 2, ..., with only the n-th failing (OnlyTheNth).
// `check` sees every run: the counting run with `n` 0, then the run
// failing the n-th. The allocations are counted from the program's start;
// `other_threads_only` takes the program's main thread as the arming one.
// Not for a sanitizer's build, whose library must be the first one loaded.
InTurn FailEachAllocationInTurn(
    const std::string& path, RunOptions options, const AllocFault& every_one,
    const std::function<void(long n, const RunResult& run)>& check);

// The same within this process, for work that sets up nothing once:
// runs `work` with `every_one` armed to count the allocations it chooses,
// then once for the n-th of those, n = 1, 2, ..., with only that one
// failing; a std::bad_alloc that leaves `work` ends its run. `check` sees
// every run after it, with `n` 0 for the counting run. `work` must not
// allocate for anything but the work itself (no test assertions).
InTurn FailEachAllocationInTurn(const AllocFault& every_one,
                                const std::function<void()>& work,
                                const std::function<void(long n)>& check);

}  // namespace kelto::testutil

#endif  // KELTO_TESTING_ALLOC_FAULT_FAIL_IN_TURN_H_
