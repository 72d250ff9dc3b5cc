// The list of hashes that the download and detonate commands work on: the
// positional arguments, then the lines of the `--file` list.
#ifndef KELTO_CLI_INTERNAL_OBJECTS_HASH_LIST_H_
#define KELTO_CLI_INTERNAL_OBJECTS_HASH_LIST_H_

#include <string>
#include <vector>

#include "base/errors/error.h"

namespace kelto::objects {

// `args` followed by the non-empty lines of the file at `list_path` (none
// when it is empty), read whole. Fails with "os.Open(%q): %w" or
// "strutils.ReaderToLines(<file of: %q>): %v".
errors::Result<std::vector<std::string>> HashList(
    const std::vector<std::string>& args, const std::string& list_path);

}  // namespace kelto::objects

#endif  // KELTO_CLI_INTERNAL_OBJECTS_HASH_LIST_H_
