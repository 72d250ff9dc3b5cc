/*
 * Lists this process's descriptors by reading each link under /proc/self/fd, and sorts them by
 * number so that two listings compare equal.
 */
#include "testing/open_descriptors.h"

#include <dirent.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace kelto::testutil {

std::vector<std::string> OpenDescriptors() {
  std::vector<std::pair<int, std::string>> found;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return {};
  // The scan's own descriptor is open only while this runs.
  const int own = dirfd(dir);
  while (const dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd == own) continue;
    char target[PATH_MAX] = {};
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    // readlink adds no terminator, so the length counts; a failure leaves the target empty.
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    found.emplace_back(fd, std::string(e->d_name) + " -> " +
                               std::string(target, n > 0 ? n : 0));
  }
  closedir(dir);
  // By number, 9 precedes 10.
  std::sort(found.begin(), found.end());
  std::vector<std::string> open;
  for (auto& [fd, text] : found) open.push_back(std::move(text));
  return open;
}

}  // namespace kelto::testutil
