// A depth-first walk of a file tree in lexical order, as the upload command
// visits its path arguments.
//
// The root itself is visited first, then each directory's entries sorted by
// name (byte order). Entries are examined with lstat, so a symbolic link is
// visited as an entry of its own and never followed into a directory. A
// directory's names are read before the directory is visited, so the visit
// learns of a directory it cannot read.
#ifndef KELTO_CLI_INTERNAL_YARA_WALK_H_
#define KELTO_CLI_INTERNAL_YARA_WALK_H_

#include <functional>
#include <string>

#include "base/errors/error.h"

namespace kelto::cli::yara {

// What the walk knows of one entry.
struct WalkEntry {
  bool is_dir = false;  // a directory itself, not a link to one
};

// A visit returns this to skip the directory it was given (or, for any
// other entry, the rest of the directory holding it).
extern const errors::Error ErrSkipDir;

// Called once per entry with the entry's path (the root joined with the
// names below it, cleaned) and, when the entry could be examined, what is
// known of it; otherwise `entry` is null and `err` says why. For a
// directory whose names could not be read, `entry` is set and `err` holds
// the read error. Returning an error other than ErrSkipDir ends the walk.
using VisitFunc = std::function<errors::Error(
    const std::string& path, const WalkEntry* entry, const errors::Error& err)>;

// Walks the tree at `root` (visited with `root` as given). Returns the first
// error that a visit returned, ErrSkipDir aside, or success.
errors::Error Walk(const std::string& root, const VisitFunc& visit);

}  // namespace kelto::cli::yara

#endif  // KELTO_CLI_INTERNAL_YARA_WALK_H_
