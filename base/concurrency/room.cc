#include "base/concurrency/room.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "base/memory/heap.h"

namespace kelto::concurrency {

namespace {

// The soft limit of `resource`; none when it is not set.
std::optional<uint64_t> SoftLimit(int resource) {
  rlimit limit;
  if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::nullopt;
  }
  return static_cast<uint64_t>(limit.rlim_cur);
}

// The value of the field `name` ("Threads:") of a /proc status file, as
// its words.
std::vector<std::string> StatusField(const std::string& path,
                                     const std::string& name) {
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name, 0) != 0) continue;
    std::vector<std::string> words;
    size_t at = name.size();
    while (true) {
      at = line.find_first_not_of(" \t", at);
      if (at == std::string::npos) break;
      const size_t end = line.find_first_of(" \t", at);
      words.push_back(line.substr(at, end - at));
      if (end == std::string::npos) break;
      at = end;
    }
    return words;
  }
  return {};
}

uint64_t Number(const std::vector<std::string>& words, size_t i) {
  return i < words.size() ? std::strtoull(words[i].c_str(), nullptr, 10) : 0;
}

// The tasks of the real user `uid` now, this process's threads among them:
// what the limit of tasks counts. Processes that cannot be read (gone
// meanwhile, or hidden) count none.
uint64_t UserTasks(uid_t uid) {
  uint64_t tasks = 0;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return 0;
  while (const dirent* entry = ::readdir(proc)) {
    const std::string name = entry->d_name;
    if (name.empty() ||
        name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    const std::string status = "/proc/" + name + "/status";
    if (Number(StatusField(status, "Uid:"), 0) != uid) continue;
    tasks += Number(StatusField(status, "Threads:"), 0);
  }
  ::closedir(proc);
  return tasks;
}

// The descriptors open in this process now.
uint64_t OpenDescriptors() {
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return 0;
  uint64_t open = 0;
  while (const dirent* entry = ::readdir(fds)) {
    if (entry->d_name[0] != '.') ++open;
  }
  ::closedir(fds);
  // Less the one that lists them.
  return open > 0 ? open - 1 : 0;
}

}  // namespace

Usage CurrentUsage() {
  Usage usage;
  usage.threads = Number(StatusField("/proc/self/status", "Threads:"), 0);
  // The system does not hold root to the limit of tasks.
  if (::getuid() != 0) {
    usage.task_limit = SoftLimit(RLIMIT_NPROC);
    if (usage.task_limit) usage.tasks = UserTasks(::getuid());
  }
  usage.descriptor_limit = SoftLimit(RLIMIT_NOFILE);
  if (usage.descriptor_limit) usage.descriptors = OpenDescriptors();
  usage.address_space_limit = SoftLimit(RLIMIT_AS);
  if (usage.address_space_limit) {
    usage.address_space =
        Number(StatusField("/proc/self/status", "VmSize:"), 0) * 1024;
  }
  return usage;
}

std::string Room::Notice(int asked) const {
  return fmt::format("running {} at once, not {}: {}\n", slots, asked, bound);
}

Room RoomWithin(int asked, const SlotNeeds& per_slot, const SlotNeeds& beside,
                const Usage& usage, FirstSlot first) {
  asked = std::max(asked, 1);
  int64_t fit = asked;
  std::string bound;
  const bool on_caller = first == FirstSlot::kOnCaller && per_slot.threads > 0;
  // How many slots fit under `limit` beside `used` and `besides`, each
  // taking `each`, the first one `saved` less; the least room is the bound.
  auto consider = [&](const std::optional<uint64_t>& limit, uint64_t used,
                      uint64_t besides, uint64_t each, uint64_t saved,
                      const std::string& shown) {
    if (!limit || each == 0) return;
    const int64_t free = static_cast<int64_t>(*limit) -
                         static_cast<int64_t>(used) -
                         static_cast<int64_t>(besides);
    const int64_t first_needs = static_cast<int64_t>(each - saved);
    const int64_t slots =
        free < first_needs
            ? 0
            : 1 + (free - first_needs) / static_cast<int64_t>(each);
    if (slots < fit) {
      fit = slots;
      bound = shown;
    }
  };
  consider(usage.task_limit, usage.tasks, beside.threads, per_slot.threads,
           on_caller ? 1 : 0,
           fmt::format("ulimit -u {}", usage.task_limit.value_or(0)));
  consider(usage.descriptor_limit, usage.descriptors, beside.descriptors,
           per_slot.descriptors, 0,
           fmt::format("ulimit -n {}", usage.descriptor_limit.value_or(0)));
  consider(usage.address_space_limit, usage.address_space, beside.address_space,
           per_slot.address_space, on_caller ? kThreadAddressSpace : 0,
           fmt::format("ulimit -v {}",
                       usage.address_space_limit.value_or(0) / 1024));
  Room room;
  room.slots = static_cast<int>(std::clamp<int64_t>(fit, 1, asked));
  if (room.slots < asked) room.bound = bound;
  return room;
}

Room RoomFor(int asked, const SlotNeeds& per_slot, const SlotNeeds& beside,
             FirstSlot first) {
  const SlotNeeds arenas = {.address_space = memory::ArenaAddressSpace()};
  return RoomWithin(asked, per_slot, beside + arenas, CurrentUsage(), first);
}

std::string ThreadLimits(const Usage& usage) {
  std::string limits;
  if (usage.task_limit) limits = fmt::format("ulimit -u {}", *usage.task_limit);
  if (usage.address_space_limit) {
    if (!limits.empty()) limits += ", ";
    limits += fmt::format("ulimit -v {}", *usage.address_space_limit / 1024);
  }
  return limits;
}

}  // namespace kelto::concurrency
