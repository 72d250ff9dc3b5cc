#include "cli/internal/objects/download_digest.h"

#include <algorithm>

#include "base/concurrency/thread.h"
#include "crypto/hashes/hashes.h"

namespace kelto::objects {

bool IsSha256Hex(std::string_view text) {
  return hashes::NewHashFromString(text, hashes::SHA256).ok();
}

BackgroundSha256::BackgroundSha256(size_t max_pending)
    : queue_(std::max<size_t>(max_pending, 1)) {}

BackgroundSha256::~BackgroundSha256() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closing_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void BackgroundSha256::Submit(std::string_view piece) {
  if (piece.empty()) return;
  {
    std::unique_lock<std::mutex> lock(mu_);
    // A second piece means more than one piece of content: from now on the
    // hashing runs beside the caller.
    if (submitted_ == 1 && !thread_.joinable() && !unthreaded_) {
      errors::Result<std::thread> started =
          concurrency::StartThread([this] { Run(); });
      if (started.ok()) {
        thread_ = std::move(*started);
      } else {
        // No room for the thread: the caller hashes each piece itself.
        unthreaded_ = true;
      }
    }
    if (unthreaded_) {
      for (; hashed_ < submitted_; ++hashed_) {
        sha_.Update(queue_[hashed_ % queue_.size()]);
      }
      sha_.Update(piece);
      ++submitted_;
      ++hashed_;
      return;
    }
    cv_.wait(lock, [&] { return submitted_ - hashed_ < queue_.size(); });
    queue_[submitted_ % queue_.size()] = piece;
    ++submitted_;
  }
  cv_.notify_all();
}

void BackgroundSha256::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    cv_.wait(lock, [&] { return hashed_ < submitted_ || closing_; });
    if (hashed_ == submitted_) return;  // closing, and nothing left
    std::string_view piece = queue_[hashed_ % queue_.size()];
    lock.unlock();
    sha_.Update(piece);
    lock.lock();
    ++hashed_;
    cv_.notify_all();
  }
}

errors::Result<std::string> BackgroundSha256::Finish() {
  if (thread_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closing_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  // Without a thread at most one piece waits.
  for (; hashed_ < submitted_; ++hashed_) {
    sha_.Update(queue_[hashed_ % queue_.size()]);
  }
  return sha_.Finish();
}

}  // namespace kelto::objects
