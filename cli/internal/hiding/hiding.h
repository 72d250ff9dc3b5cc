// Hiding a file or directory the Unix way: a name beginning with ".".
#ifndef KELTO_CLI_INTERNAL_HIDING_HIDING_H_
#define KELTO_CLI_INTERNAL_HIDING_HIDING_H_

#include <string>

#include "base/errors/error.h"

namespace kelto::cli::hiding {

// Renames `filename` to "." + its last element in the same directory,
// unless that element already begins with "." (then nothing happens).
// Fails with the rename's error: "rename %s %s: %s".
errors::Error HideFile(const std::string& filename);

}  // namespace kelto::cli::hiding

#endif  // KELTO_CLI_INTERNAL_HIDING_HIDING_H_
