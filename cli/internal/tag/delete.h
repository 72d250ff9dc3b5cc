// `kelto tags delete`: deletes a tag by its name.
#ifndef KELTO_CLI_INTERNAL_TAG_DELETE_H_
#define KELTO_CLI_INTERNAL_TAG_DELETE_H_

#include <memory>

#include "cli/internal/framework/command.h"
#include "cli/internal/settings.h"

namespace kelto::cli::tag {

// The "delete" command with the tag flags, of which it reads only --name;
// it needs no environment. Prints "Successfully deleted tag <name>"; a
// failure is printed as "Error: <error>" and exits with status 1.
std::unique_ptr<framework::Command> NewDeleteCmd(Settings& settings);

}  // namespace kelto::cli::tag

#endif  // KELTO_CLI_INTERNAL_TAG_DELETE_H_
