/*
 * Runs a task over paths on threads started on demand, with one mutex guarding the queue and the
 * counts. Add queues a path and counts it in flight; SlotThread takes it, and EndItem runs the
 * task with the mutex released, then uncounts the item or requeues it still counted. Every Add
 * must come before Finish, which joins the threads once.
 */
#include "cli/internal/objects/upload_pool.h"

#include <algorithm>
#include <utility>

#include "base/concurrency/thread.h"

namespace kelto::objects {

UploadPool::UploadPool(int slots, Task task, Shrunk shrunk)
    : task_(std::move(task)),
      shrunk_(std::move(shrunk)),
      capacity_(std::max(slots, 1)) {
  // A thread started but not kept would end the program. No more start
  // than the slots: each that ends early takes one from `capacity_`.
  threads_.reserve(static_cast<size_t>(capacity_));
}

UploadPool::~UploadPool() { Finish(); }

bool UploadPool::EndItem(std::list<UploadItem>& taken, bool last,
                         std::unique_lock<std::mutex>& lock) {
  lock.unlock();
  const Taken done = task_(taken, last);
  lock.lock();
  if (done == Taken::kGiveBack) {
    // Read afresh, since other slots may have ended meanwhile: of two slots that both give back,
    // the first lowers 2 to 1 and the second must keep its item.
    if (capacity_ > 1) {
      queue_.splice(queue_.begin(), taken);
      --capacity_;
      work_cv_.notify_one();
      return false;
    }
    // The only slot left: the item is its own now.
    lock.unlock();
    task_(taken, /*last=*/true);
    lock.lock();
  }
  --in_flight_;
  if (closed_ && in_flight_ == 0) work_cv_.notify_all();
  walk_cv_.notify_all();
  return true;
}

void UploadPool::SlotThread() {
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    // After closing, idle slots stay while items are in flight, as one may still be given back.
    work_cv_.wait(
        lock, [&] { return !queue_.empty() || (closed_ && in_flight_ == 0); });
    if (queue_.empty()) break;
    std::list<UploadItem> taken;
    taken.splice(taken.end(), queue_, queue_.begin());
    if (!EndItem(taken, /*last=*/capacity_ == 1, lock)) {
      const int slots = capacity_;
      --live_;
      walk_cv_.notify_all();
      lock.unlock();
      shrunk_(slots);
      return;
    }
  }
  --live_;
  walk_cv_.notify_all();
}

bool UploadPool::StartSlot() {
  errors::Result<std::thread> started =
      concurrency::StartThread([this] { SlotThread(); });
  if (!started.ok()) {
    capacity_ = std::max(live_, 1);
    return false;
  }
  ++live_;
  threads_.push_back(std::move(*started));
  return true;
}

void UploadPool::Tend(std::unique_lock<std::mutex>& lock) {
  while (!queue_.empty() && live_ == 0) {
    if (StartSlot()) return;
    capacity_ = 1;
    std::list<UploadItem> taken;
    taken.splice(taken.end(), queue_, queue_.begin());
    EndItem(taken, /*last=*/true, lock);
  }
}

void UploadPool::Add(std::string path) {
  std::list<UploadItem> entry;
  entry.push_back(UploadItem{std::move(path)});
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    Tend(lock);
    // After a shrink from 4 to 3 with 4 in flight, this waits until only 2 are.
    if (in_flight_ < capacity_) break;
    walk_cv_.wait(lock);
  }
  queue_.splice(queue_.end(), entry);
  ++in_flight_;
  if (live_ < capacity_) StartSlot();
  work_cv_.notify_one();
  Tend(lock);
}

void UploadPool::Finish() {
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (finished_) return;
    finished_ = true;
    closed_ = true;
    work_cv_.notify_all();
    while (true) {
      Tend(lock);
      if (in_flight_ == 0) break;
      walk_cv_.wait(lock);
    }
    work_cv_.notify_all();
  }
  // Joined with the mutex released, because ending threads need it to leave their wait.
  for (std::thread& t : threads_) t.join();
}

}  // namespace kelto::objects
