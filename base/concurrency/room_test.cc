/*
 * Checks how many slots of parallel work fit the limits of a process. The arithmetic is tested by
 * giving `RoomWithin` made-up `Usage` values, so those cases do not depend on the machine. The
 * reading of real limits is tested in a child process, since limits lowered there would otherwise
 * hold for the tests that run after it.
 */
#include "base/concurrency/room.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace kelto::concurrency {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

// The slots that fit, and the limit named, for limits and use of each
// kind: the least room wins, the first slot on the caller starts one thread
// fewer, a slot always runs, and no more run than were asked for.
TEST(RoomTest, RunsWhatTheTightestLimitLeavesRoomFor) {
  const SlotNeeds download{
      .threads = 2, .descriptors = 1, .address_space = 8 * kMiB};
  // Rows fill these fields by position, so a field added or moved here shifts the values of the
  // rows below; `first` is spelled out in each because `slots` follows it.
  struct Row {
    std::string name;
    int asked;
    SlotNeeds per_slot;
    SlotNeeds beside;
    Usage usage;
    FirstSlot first = FirstSlot::kOnCaller;
    int slots;
    std::string bound;
  };
  // For tasks, 21 - 16 leaves 5: on the caller the first slot takes 1 and the other 4 hold two
  // more, so 3 fit; on its own thread each slot takes 2, so 2 fit and one task is left over. For
  // address space, 150 - 94 - 16 leaves 40 MiB, which holds two slots of 16. Where use is past the
  // limit the room is negative, counts as no slot, and is raised to 1.
  const Row rows[] = {
      {"no limit", 32, download, {}, {}, FirstSlot::kOnCaller, 32, ""},
      {"room for more than asked",
       8,
       download,
       {},
       Usage{.descriptor_limit = 1024, .descriptors = 10},
       FirstSlot::kOnCaller,
       8,
       ""},
      {"descriptors: 48 less 12 open less 4 beside, just enough",
       32,
       download,
       {.descriptors = 4},
       Usage{.descriptor_limit = 48, .descriptors = 12},
       FirstSlot::kOnCaller,
       32,
       ""},
      {"descriptors bound",
       64,
       download,
       {.descriptors = 4},
       Usage{.descriptor_limit = 48, .descriptors = 12},
       FirstSlot::kOnCaller,
       32,
       "ulimit -n 48"},
      {"tasks: the first slot on the caller starts one",
       32,
       download,
       {},
       Usage{.task_limit = 21, .tasks = 16},
       FirstSlot::kOnCaller,
       3,
       "ulimit -u 21"},
      {"tasks: the first slot on a thread of its own",
       32,
       download,
       {},
       Usage{.task_limit = 21, .tasks = 16},
       FirstSlot::kOwnThread,
       2,
       "ulimit -u 21"},
      {"tasks: none left still runs one",
       8,
       download,
       {.threads = 2},
       Usage{.task_limit = 16, .tasks = 16},
       FirstSlot::kOnCaller,
       1,
       "ulimit -u 16"},
      {"address space: stacks and buffers",
       32,
       {.threads = 2, .address_space = 16 * kMiB},
       {.address_space = 16 * kMiB},
       Usage{.address_space_limit = 150 * kMiB, .address_space = 94 * kMiB},
       FirstSlot::kOwnThread,
       2,
       "ulimit -v 153600"},
      {"the least room of three limits",
       64,
       download,
       {},
       Usage{.task_limit = 1000,
             .tasks = 10,
             .descriptor_limit = 40,
             .descriptors = 10,
             .address_space_limit = 1024 * kMiB,
             .address_space = 100 * kMiB},
       FirstSlot::kOnCaller,
       30,
       "ulimit -n 40"},
      {"used past the limit",
       8,
       download,
       {},
       Usage{.address_space_limit = 100 * kMiB, .address_space = 120 * kMiB},
       FirstSlot::kOnCaller,
       1,
       "ulimit -v 102400"},
      {"a slot that takes none of a limit",
       16,
       {.threads = 1},
       {},
       Usage{.descriptor_limit = 8, .descriptors = 8},
       FirstSlot::kOnCaller,
       16,
       ""},
      {"asked for one, with room for none, is not told fewer",
       1,
       download,
       {},
       Usage{.task_limit = 16, .tasks = 16},
       FirstSlot::kOnCaller,
       1,
       ""},
      {"asked for none runs one",
       0,
       download,
       {},
       {},
       FirstSlot::kOnCaller,
       1,
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Room room =
        RoomWithin(row.asked, row.per_slot, row.beside, row.usage, row.first);
    EXPECT_EQ(room.slots, row.slots);
    // `bound` is empty whenever `slots` equals what was asked, even if a limit is used up exactly:
    // 48 - 12 - 4 leaves 32 descriptors, which names no limit for 32 asked but does for 64.
    EXPECT_EQ(room.bound, row.bound);
  }
}

TEST(RoomTest, NoticeNamesTheLimit) {
  const Room room{.slots = 6, .bound = "ulimit -n 48"};
  EXPECT_EQ(room.Notice(32), "running 6 at once, not 32: ulimit -n 48\n");
}

TEST(RoomTest, ThreadLimitsNameTheLimitsThatAreSet) {
  EXPECT_EQ(ThreadLimits({}), "");
  EXPECT_EQ(ThreadLimits({.task_limit = 16}), "ulimit -u 16");
  // The limit is held in bytes and shown in KiB, the unit of `ulimit -v`, hence the factor of
  // 1024.
  EXPECT_EQ(ThreadLimits({.address_space_limit = 80000 * 1024}),
            "ulimit -v 80000");
  EXPECT_EQ(
      ThreadLimits({.task_limit = 16, .address_space_limit = 80000 * 1024}),
      "ulimit -u 16, ulimit -v 80000");
  // A limit of descriptors holds no thread.
  EXPECT_EQ(ThreadLimits({.descriptor_limit = 48}), "");
}

// Sets limits of descriptors and address space a little above what is in
// use, opens three descriptors, and ends the process with status 0 when
// `CurrentUsage` reads those limits and that use.
[[noreturn]] void ReadUsageUnderLimits() {
  const Usage before = CurrentUsage();
  const rlim_t descriptors = before.descriptors + 40;
  const rlim_t space = before.address_space + 512 * kMiB;
  // Soft and hard limit are set alike. An unprivileged process cannot raise a hard limit again, so
  // this must run only in a process that is about to end.
  const rlimit descriptor_limit{descriptors, descriptors};
  const rlimit space_limit{space, space};
  // Each step that fails has its own exit status (2 for the limits, 3 for opening, 1 for a wrong
  // reading), so a failed test tells where it stopped.
  if (::setrlimit(RLIMIT_NOFILE, &descriptor_limit) != 0 ||
      ::setrlimit(RLIMIT_AS, &space_limit) != 0) {
    _exit(2);
  }
  // The copies are left open on purpose, so that the second reading counts them; the 40 spare
  // descriptors leave room for these and for the files that the reading itself opens.
  for (int i = 0; i < 3; ++i) {
    if (::dup(0) < 0) _exit(3);
  }
  const Usage usage = CurrentUsage();
  std::fprintf(stderr, "descriptors %llu -> %llu, address space %llu\n",
               static_cast<unsigned long long>(before.descriptors),
               static_cast<unsigned long long>(usage.descriptors),
               static_cast<unsigned long long>(usage.address_space));
  // Descriptors must match exactly, as both readings leave out the one used to list them. Mapped
  // memory may change between the readings, so it is only held to a range.
  const bool right = usage.descriptor_limit == descriptors &&
                     usage.descriptors == before.descriptors + 3 &&
                     usage.address_space_limit == space &&
                     usage.address_space > 0 && usage.address_space < space;
  _exit(right ? 0 : 1);
}

// What the process uses is read as the limits count it: its open
// descriptors and its mapped address space, each under a limit set here.
TEST(RoomDeathTest, CurrentUsageReadsTheLimitsAndWhatIsInUse) {
  // In this style the child runs the test binary afresh instead of going on from a fork, so it
  // does not inherit threads or descriptors state from earlier tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ReadUsageUnderLimits(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kelto::concurrency
