// What a command's workers use, set up before they start.
//
// The commands that fan out over many items (objects download, upload and
// detonate, yara upload) let an item that finds no memory fail alone while
// the others go on. Some of what their workers use is set up once, on
// first use, and a set-up that finds no memory is left half made: used
// again, it crashes or hangs, or fails without naming the want of memory,
// instead of failing for it. So each of these commands has its own thread
// make all of it, in one step before its workers start, while there is
// memory:
//
//   - the cryptography library's MD5, SHA-1 and SHA-256, for workers that
//     hash content;
//   - the JSON printer of the upload request, with the reflection of every
//     message type the request holds;
//   - the reflection of the requests and replies of the calls the workers
//     make, which are checked as they go out and come in.
//
// Each step has a program test that fails without it: one of the
// ProgramOutOfMemoryTest tests of cli/internal/objects and
// cli/internal/yara, which run a command afresh failing each allocation of
// its workers in turn. A step that none of them needs goes.
//
// Each throws std::bad_alloc when there is no memory for it, before any
// work has started.
#ifndef KELTO_CLI_INTERNAL_PREPARE_WORKERS_H_
#define KELTO_CLI_INTERNAL_PREPARE_WORKERS_H_

#include "rpc/method.h"

namespace kelto::cli {

// What the workers use besides their calls.
struct WorkerUse {
  // They hash content (hashes::ContentDigest, hashes::Sha256).
  bool content_digests = false;
  // They encode upload requests (httpintake::EncodeObjectIntakeRequest).
  bool intake_json = false;
};

// Sets up what workers with `use` need, before they start.
void PrepareWorkers(const WorkerUse& use);

// The same, for workers that also make the calls `methods`
// (KELTO_RPC_METHOD).
template <typename... Methods>
void PrepareWorkers(const WorkerUse& use, const Methods&... methods) {
  PrepareWorkers(use);
  (rpc::PrepareChecks(methods), ...);
}

}  // namespace kelto::cli

#endif  // KELTO_CLI_INTERNAL_PREPARE_WORKERS_H_
