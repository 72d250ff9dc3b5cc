#include "cli/internal/objects/download_digest.h"

#include <algorithm>

#include "base/concurrency/thread.h"

namespace kelto::objects {

BackgroundDigest::BackgroundDigest(hashes::HashType type, size_t max_pending)
    : digest_(type), queue_(std::max<size_t>(max_pending, 1)) {}

BackgroundDigest::~BackgroundDigest() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closing_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void BackgroundDigest::Submit(std::string_view piece) {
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
        digest_.Update(queue_[hashed_ % queue_.size()]);
      }
      digest_.Update(piece);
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

void BackgroundDigest::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    cv_.wait(lock, [&] { return hashed_ < submitted_ || closing_; });
    if (hashed_ == submitted_) return;  // closing, and nothing left
    std::string_view piece = queue_[hashed_ % queue_.size()];
    lock.unlock();
    digest_.Update(piece);
    lock.lock();
    ++hashed_;
    cv_.notify_all();
  }
}

errors::Result<std::string> BackgroundDigest::Finish() {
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
    digest_.Update(queue_[hashed_ % queue_.size()]);
  }
  return digest_.Finish();
}

}  // namespace kelto::objects
