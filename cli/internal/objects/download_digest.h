// The digest of a download's content, computed beside the download.
//
// A download names its object by a digest of the content (MD5, SHA-1 or
// SHA-256), so what arrives is checked against it before it takes that
// name. Hashing a large object costs about as much time as receiving and
// writing it; `BackgroundDigest` does it on a thread of its own while the
// receiving thread goes on. The caller hands over each received piece in place
// and keeps it unchanged until it has been hashed, which is certain once
// `max_pending` more pieces have been handed over: a download receives
// into a ring of one more message than that. A download of a single piece
// is hashed on the calling thread, without a thread at all, and so is every
// piece when the system has no room for the thread.
//
//   BackgroundDigest digest(hashes::SHA256, 3);
//   for (each piece received into a ring of 4 messages) {
//     digest.Submit(piece);
//     ... write the piece ...
//   }
//   errors::Result<std::string> hex = digest.Finish();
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
#include "crypto/hashes/content_digest.h"
#include "crypto/hashes/hashes.h"

namespace kelto::objects {

class BackgroundDigest {
 public:
  // Computes the digest of kind `type` (MD5, SHA1 or SHA256). At most
  // `max_pending` (at least 1) pieces wait to be hashed at once.
  BackgroundDigest(hashes::HashType type, size_t max_pending);
  // Stops the hashing thread, if any, without a digest.
  ~BackgroundDigest();
  BackgroundDigest(const BackgroundDigest&) = delete;
  BackgroundDigest& operator=(const BackgroundDigest&) = delete;

  // Queues `piece` for hashing, after waiting while `max_pending` pieces
  // are queued. The bytes must stay valid and unchanged until the call that
  // queues the `max_pending`-th piece after this one has returned, or until
  // `Finish`.
  void Submit(std::string_view piece);
  // Waits for every queued piece and returns the digest of all of them, in
  // order, as lower-case hex digits, or hashes::ContentDigest::Finish's
  // error. Once only; no `Submit` after it.
  errors::Result<std::string> Finish();

 private:
  void Run();

  hashes::ContentDigest digest_;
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
