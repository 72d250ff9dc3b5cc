// The SHA-256 of a download's content, computed beside the download.
//
// A download names its object by the SHA-256 of the content, so what
// arrives is checked against it before it takes that name. Hashing a large
// object costs about as much time as receiving and writing it;
// `BackgroundSha256` does it on a thread of its own while the receiving
// thread goes on. The caller hands over each received piece in place and
// keeps it unchanged until it has been hashed, which is certain once
// `max_pending` more pieces have been handed over: a download receives
// into a ring of one more message than that. A download of a single piece
// is hashed on the calling thread, without a thread at all, and so is every
// piece when the system has no room for the thread.
//
//   BackgroundSha256 sha(3);
//   for (each piece received into a ring of 4 messages) {
//     sha.Submit(piece);
//     ... write the piece ...
//   }
//   errors::Result<std::string> hex = sha.Finish();
#ifndef KELTO_CLI_INTERNAL_OBJECTS_DOWNLOAD_DIGEST_H_
#define KELTO_CLI_INTERNAL_OBJECTS_DOWNLOAD_DIGEST_H_

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/errors/error.h"
#include "crypto/hashes/sha256.h"

namespace kelto::objects {

// Whether `text` is a SHA-256 in hexadecimal: 64 hex digits, either case.
bool IsSha256Hex(std::string_view text);

class BackgroundSha256 {
 public:
  // At most `max_pending` (at least 1) pieces wait to be hashed at once.
  explicit BackgroundSha256(size_t max_pending);
  // Stops the hashing thread, if any, without a digest.
  ~BackgroundSha256();
  BackgroundSha256(const BackgroundSha256&) = delete;
  BackgroundSha256& operator=(const BackgroundSha256&) = delete;

  // Queues `piece` for hashing, after waiting while `max_pending` pieces
  // are queued. The bytes must stay valid and unchanged until the call that
  // queues the `max_pending`-th piece after this one has returned, or until
  // `Finish`.
  void Submit(std::string_view piece);
  // Waits for every queued piece and returns the SHA-256 of all of them, in
  // order, as 64 lower-case hex digits, or hashes::Sha256::Finish's error.
  // Once only; no `Submit` after it.
  errors::Result<std::string> Finish();

 private:
  void Run();

  hashes::Sha256 sha_;
  std::vector<std::string_view> queue_;  // a ring of `max_pending` entries
  std::thread thread_;

  std::mutex mu_;
  std::condition_variable cv_;
  size_t submitted_ = 0;  // pieces queued so far
  size_t hashed_ = 0;     // of them, pieces hashed
  bool closing_ = false;
  // The thread could not start: pieces are hashed as they are handed over.
  bool unthreaded_ = false;
};

}  // namespace kelto::objects

#endif  // KELTO_CLI_INTERNAL_OBJECTS_DOWNLOAD_DIGEST_H_
