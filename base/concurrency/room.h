// How much parallel work fits the limits that a process runs under.
//
// A command that works through many items at once takes, for each item in
// flight (a slot), threads, descriptors and address space. Under a limit
// of tasks, descriptors or address space (`ulimit -u`, `-n`, `-v`) the
// system refuses those past it, and the items beyond what the limit allows
// would fail for a limit of the machine rather than for themselves. So a
// command counts what one slot takes, `RoomFor` counts what the limits
// leave beside what is in use now, and the command runs as many slots as
// fit, at least one, saying so once when that is fewer than asked:
//
//   const concurrency::Room room = concurrency::RoomFor(parallel, kPerSlot);
//   if (!room.bound.empty()) err << room.Notice(parallel);
//   concurrency::FanOut(items, room.slots, task);
//
// What another process takes meanwhile is not foreseen: a slot that meets a
// limit all the same gives its item back (fan_out.h).
#ifndef KELTO_BASE_CONCURRENCY_ROOM_H_
#define KELTO_BASE_CONCURRENCY_ROOM_H_

#include <cstdint>
#include <optional>
#include <string>

#include "base/concurrency/thread.h"

namespace kelto::concurrency {

// The address space that a thread of this program takes: its stack and
// the guard page below it.
inline constexpr uint64_t kThreadAddressSpace = kThreadStackSize + 4096;

// What one slot of parallel work takes at most, or what work takes beside
// its slots.
struct SlotNeeds {
  // Threads started for it.
  int threads = 0;
  // Descriptors it holds open at once.
  int descriptors = 0;
  // Bytes of address space it maps, the stacks of its threads included.
  uint64_t address_space = 0;
};

// What `a` and `b` take together.
constexpr SlotNeeds operator+(const SlotNeeds& a, const SlotNeeds& b) {
  return {.threads = a.threads + b.threads,
          .descriptors = a.descriptors + b.descriptors,
          .address_space = a.address_space + b.address_space};
}

// The limits of the process and what it uses of each now. A limit that is
// not set (or does not hold the process) is none.
struct Usage {
  // This process's threads now.
  uint64_t threads = 0;
  // Of tasks (processes and threads) of the process's user, and the user's
  // tasks now.
  std::optional<uint64_t> task_limit;
  uint64_t tasks = 0;
  // Of descriptors, and those open now.
  std::optional<uint64_t> descriptor_limit;
  uint64_t descriptors = 0;
  // Of address space in bytes, and the bytes mapped now.
  std::optional<uint64_t> address_space_limit;
  uint64_t address_space = 0;
};

// The limits and use of this process now. The limit of tasks does not hold
// root, and is none then.
Usage CurrentUsage();

// How many slots to run.
struct Room {
  int slots = 1;
  // When fewer than asked fit: the limit that left the least room, as the
  // shell sets it ("ulimit -n 48"). Empty otherwise.
  std::string bound;

  // "running 6 at once, not 32: ulimit -n 48" and a line end, for `asked`.
  std::string Notice(int asked) const;
};

// Where the first slot runs.
enum class FirstSlot {
  // On the calling thread, as `FanOut` runs it: it starts one thread fewer.
  kOnCaller,
  // On a thread of its own, like the others.
  kOwnThread,
};

// How many of `asked` slots (at least 1) fit in `usage`, beside `beside`,
// each taking `per_slot`. A slot always runs, whatever the room: its items
// then meet the limit themselves.
Room RoomWithin(int asked, const SlotNeeds& per_slot, const SlotNeeds& beside,
                const Usage& usage, FirstSlot first = FirstSlot::kOnCaller);

// The same, in the limits and use of this process now, where beside
// `beside` the allocator's arenas may still take address space as the
// slots' threads allocate (memory::ArenaAddressSpace).
Room RoomFor(int asked, const SlotNeeds& per_slot, const SlotNeeds& beside = {},
             FirstSlot first = FirstSlot::kOnCaller);

// The limits of `usage` that hold threads (of tasks, and of address space,
// which their stacks take), as the shell sets them: "ulimit -u 16, ulimit
// -v 80000"; empty when none is set.
std::string ThreadLimits(const Usage& usage);

}  // namespace kelto::concurrency

#endif  // KELTO_BASE_CONCURRENCY_ROOM_H_
