// The pool of `objects upload`: slots that take up the paths that the walk
// of the command's arguments hands over, as they come.
//
// The walk hands a path over while fewer than the slots that may run are
// in flight (queued or taken), and starts a thread for each slot as paths
// come, up to that number. A slot that meets a limit of the machine (no
// thread, descriptor or memory for it) before anything of its item went
// out gives the item back: it goes first in the queue for another slot,
// and that slot ends, so that the pool runs one fewer from then on. The
// last slot keeps what it meets: whatever befalls the item there is the
// item's own. When no slot thread runs and none can start, the walk takes
// the items itself, as the only slot.
#ifndef KELTO_CLI_INTERNAL_OBJECTS_UPLOAD_POOL_H_
#define KELTO_CLI_INTERNAL_OBJECTS_UPLOAD_POOL_H_

#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelto::objects {

// A path handed to the pool, and the attempt at it that comes next: a slot
// that gives it back hands its attempts on with it.
struct UploadItem {
  std::string path;
  int attempt = 1;
};

// What became of a slot's turn at an item.
enum class Taken {
  kDone,
  // The slot met a limit of the machine before anything of the item was
  // sent: another slot takes it up, and this one ends.
  kGiveBack,
};

class UploadPool {
 public:
  // Works on the item that `taken` holds alone (and may move it elsewhere,
  // from the list's entry, without an allocation), on a slot that is the
  // only one left when `last`; given `last`, it does not give the item back.
  // A slot that gives its item back while it has become the last gets it
  // again, with `last` true. Nothing of the task may throw.
  using Task = std::function<Taken(std::list<UploadItem>& taken, bool last)>;
  // Called on the slot's thread, with the slots that may run from then on,
  // once a slot has ended by giving its item back.
  using Shrunk = std::function<void(int slots)>;

  // A pool of at most `slots` (at least 1) slots.
  UploadPool(int slots, Task task, Shrunk shrunk);
  // Finishes.
  ~UploadPool();
  UploadPool(const UploadPool&) = delete;
  UploadPool& operator=(const UploadPool&) = delete;

  // Hands `path` over once fewer than the slots that may run are in flight.
  // An item that a slot gave back, left with no slot thread to take it up
  // while one cannot start, is taken up here.
  void Add(std::string path);
  // Waits until every item handed over is done, and the slots' threads have
  // ended.
  void Finish();

 private:
  // A slot's thread: takes items until none is left in flight once the
  // walk is over, or until it gives one back.
  void SlotThread();
  // Works on the item of `taken` as a slot that is the last when `last`;
  // false when the slot gave the item back and was not the last: the item
  // is first in the queue again, and the slot ends. `lock` holds mu_, and
  // is let go while the item is worked on.
  bool EndItem(std::list<UploadItem>& taken, bool last,
               std::unique_lock<std::mutex>& lock);
  // Starts a slot's thread (mu_ held); when the system has no room for it,
  // the pool goes on with the threads it has. Whether it started.
  bool StartSlot();
  // Sees that a queued item has a slot to take it up (`lock` holds mu_):
  // starts one when none runs, and when none can start, takes the items up
  // on the calling thread, as the only slot.
  void Tend(std::unique_lock<std::mutex>& lock);

  const Task task_;
  const Shrunk shrunk_;
  std::mutex mu_;
  // Tells the slots of an item queued, and of the end.
  std::condition_variable work_cv_;
  // Tells the walk of an item done and of a slot that ended.
  std::condition_variable walk_cv_;
  // A list, so that a slot takes an item whole, with the entry that holds
  // it, and can hand it on without an allocation.
  std::list<UploadItem> queue_;
  int in_flight_ = 0;
  // The slots that may run: at first those asked for, one fewer for each
  // that gave its item back, and no more than the threads that could start.
  int capacity_;
  // The slots' threads that take items now.
  int live_ = 0;
  bool closed_ = false;
  bool finished_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace kelto::objects

#endif  // KELTO_CLI_INTERNAL_OBJECTS_UPLOAD_POOL_H_
