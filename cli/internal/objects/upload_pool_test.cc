// The upload pool with tasks that stand for uploads: every item is done
// once, a slot that gives its item back ends and another takes the item
// up, and the last slot keeps what it meets.
#include "cli/internal/objects/upload_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelto::objects {
namespace {

// What the tasks saw.
struct Seen {
  std::mutex mu;
  // Per path: the turns at it, and whether the last turn was told `last`.
  std::map<std::string, int> turns;
  std::map<std::string, int> done;
  std::map<std::string, bool> done_as_last;
  std::vector<int> shrunk_to;
  int give_backs = 0;
  // Turns at once, and the most seen, before and after the first give-back.
  std::atomic<int> running{0};
  int most_running = 0;
  int most_running_after_shrink = 0;
};

// Runs `paths` through a pool of `slots`; `gives_back(path, turn)` says
// whether the `turn`-th turn at `path` (from 1) gives it back, when not
// the last.
void RunPool(int slots, const std::vector<std::string>& paths,
             const std::function<bool(const std::string&, int)>& gives_back,
             Seen& seen) {
  UploadPool pool(
      slots,
      [&](std::list<UploadItem>& taken, bool last) {
        const std::string path = taken.front().path;
        const int now = ++seen.running;
        int turn = 0;
        {
          std::lock_guard<std::mutex> lock(seen.mu);
          turn = ++seen.turns[path];
          seen.most_running = std::max(seen.most_running, now);
          if (!seen.shrunk_to.empty()) {
            seen.most_running_after_shrink =
                std::max(seen.most_running_after_shrink, now);
          }
        }
        // A turn takes a moment, so that turns overlap.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        Taken taken_as = Taken::kDone;
        {
          std::lock_guard<std::mutex> lock(seen.mu);
          if (!last && gives_back(path, turn)) {
            ++seen.give_backs;
            taken_as = Taken::kGiveBack;
          } else {
            ++seen.done[path];
            seen.done_as_last[path] = last;
          }
        }
        --seen.running;
        return taken_as;
      },
      [&](int left) {
        std::lock_guard<std::mutex> lock(seen.mu);
        seen.shrunk_to.push_back(left);
      });
  for (const std::string& path : paths) pool.Add(path);
  pool.Finish();
}

std::vector<std::string> Paths(int count) {
  std::vector<std::string> paths;
  for (int i = 0; i < count; ++i) paths.push_back("p" + std::to_string(i));
  return paths;
}

// Without give-backs, every item is done once, with no more at once than
// the slots.
TEST(UploadPoolTest, EveryItemOnceWithinTheSlots) {
  for (int slots : {1, 4}) {
    SCOPED_TRACE(slots);
    Seen seen;
    RunPool(
        slots, Paths(40), [](const std::string&, int) { return false; }, seen);
    for (const std::string& path : Paths(40)) EXPECT_EQ(seen.done[path], 1);
    EXPECT_LE(seen.most_running, slots);
    EXPECT_TRUE(seen.shrunk_to.empty());
  }
}

// An item given back once is done once, by another slot; the slot that
// gave it back ended, and the pool runs one fewer from then on.
TEST(UploadPoolTest, AnItemGivenBackIsDoneOnceByAnotherSlot) {
  Seen seen;
  RunPool(
      4, Paths(40),
      [](const std::string& path, int turn) {
        return path == "p3" && turn == 1;
      },
      seen);
  for (const std::string& path : Paths(40)) {
    EXPECT_EQ(seen.done[path], 1) << path;
  }
  EXPECT_EQ(seen.turns["p3"], 2);
  EXPECT_EQ(seen.give_backs, 1);
  EXPECT_EQ(seen.shrunk_to, std::vector<int>{3});
  EXPECT_LE(seen.most_running_after_shrink, 3);
}

// An item that every slot gives back goes round until one slot is left,
// which keeps it: it is done there, told that the slot is the last; the
// items after it are done on that one slot.
TEST(UploadPoolTest, TheLastSlotKeepsWhatEveryOtherGivesBack) {
  for (int slots : {1, 2, 5}) {
    SCOPED_TRACE(slots);
    Seen seen;
    RunPool(
        slots, Paths(20),
        [](const std::string& path, int) { return path == "p0"; }, seen);
    for (const std::string& path : Paths(20)) {
      EXPECT_EQ(seen.done[path], 1) << path;
    }
    EXPECT_TRUE(seen.done_as_last["p0"]);
    EXPECT_EQ(seen.give_backs, slots - 1);
    std::vector<int> want;
    for (int left = slots - 1; left >= 1; --left) want.push_back(left);
    EXPECT_EQ(seen.shrunk_to, want);
    EXPECT_LE(seen.most_running_after_shrink, slots);
  }
}

}  // namespace
}  // namespace kelto::objects
