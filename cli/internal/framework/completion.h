// A bash completion script generated from a command tree.
//
// The script defines one completion function for the root's name and
// registers it with `complete`, so `. <(prog completion)` loads it. It
// completes sub-command names, the flags each command sees (its own and the
// inherited persistent ones), and flag values marked as file names (with
// their extensions), directory names or a fixed list of choices; everything
// else falls back to the shell's file-name completion.
#ifndef KELTO_CLI_INTERNAL_FRAMEWORK_COMPLETION_H_
#define KELTO_CLI_INTERNAL_FRAMEWORK_COMPLETION_H_

#include <string>

#include "cli/internal/framework/command.h"

namespace kelto::cli::framework {

// The script for the tree below `root` (normally the program's root).
std::string BashCompletionScript(Command& root);

}  // namespace kelto::cli::framework

#endif  // KELTO_CLI_INTERNAL_FRAMEWORK_COMPLETION_H_
