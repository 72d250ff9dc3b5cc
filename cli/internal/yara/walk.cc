/*
 * Walks a file tree by recursion, reporting each entry to a callback. Walk examines the root and
 * hands it to WalkFrom, which lists a directory, visits it, then examines each child and calls
 * itself on it. Errors from the callback travel back up the recursion, and each level decides
 * whether a skip ends there or goes further.
 */
#include "cli/internal/yara/walk.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "base/errors/os_error.h"
#include "base/file/path.h"

namespace kelto::cli::yara {

const errors::Error ErrSkipDir = errors::New("skip this directory");

namespace {

errors::Result<WalkEntry> Lstat(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    return errors::OsError("lstat", path, errno);
  }
  return WalkEntry{S_ISDIR(st.st_mode)};
}

// The names in directory `path`, sorted, "." and ".." left out.
errors::Result<std::vector<std::string>> ReadDirNames(const std::string& path) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(path.c_str()), &closedir);
  if (dir == nullptr) return errors::OsError("open", path, errno);
  std::vector<std::string> names;
  for (;;) {
    // Null from readdir means either the end or a failure; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    const dirent* ent = readdir(dir.get());
    if (ent == nullptr) {
      if (errno != 0) return errors::OsError("readdirent", path, errno);
      break;
    }
    std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

errors::Error WalkFrom(const std::string& path, const WalkEntry& entry,
                       const VisitFunc& visit) {
  if (!entry.is_dir) return visit(path, &entry, errors::OK());

  errors::Result<std::vector<std::string>> names = ReadDirNames(path);
  errors::Error err = visit(path, &entry, names.error());
  // With no names to descend into, the visit's answer alone decides: success lets the walk go on
  // past an unreadable directory.
  if (!names.ok() || !err.ok()) return err;

  for (const std::string& name : *names) {
    std::string child = file::JoinPath(path, name);
    errors::Result<WalkEntry> child_entry = Lstat(child);
    if (!child_entry.ok()) {
      errors::Error e = visit(child, nullptr, child_entry.error());
      if (!e.ok() && e != ErrSkipDir) return e;
      continue;
    }
    errors::Error e = WalkFrom(child, *child_entry, visit);
    // A skip from a file leaves this loop and is absorbed one level up, where the child is a
    // directory: skipping at a/b/f drops the rest of a/b, then a continues after b.
    if (!e.ok() && (!child_entry->is_dir || e != ErrSkipDir)) return e;
  }
  return errors::OK();
}

}  // namespace

errors::Error Walk(const std::string& root, const VisitFunc& visit) {
  errors::Result<WalkEntry> entry = Lstat(root);
  errors::Error err = entry.ok() ? WalkFrom(root, *entry, visit)
                                 : visit(root, nullptr, entry.error());
  if (err == ErrSkipDir) return errors::OK();
  return err;
}

}  // namespace kelto::cli::yara
