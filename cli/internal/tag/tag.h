// The `tags` command group: puts a key-value tag on one entity of an
// environment (an asset, a version of a YARA rule or an object) and deletes
// tags by name, through the frontend's Tags service.
#ifndef KELTO_CLI_INTERNAL_TAG_TAG_H_
#define KELTO_CLI_INTERNAL_TAG_TAG_H_

#include <memory>

#include "cli/internal/framework/command.h"
#include "cli/internal/settings.h"

namespace kelto::cli::tag {

// The "tags" group with create and delete, in that order. Run bare it
// prints its usage and succeeds.
std::unique_ptr<framework::Command> NewCmd(Settings& settings);

}  // namespace kelto::cli::tag

#endif  // KELTO_CLI_INTERNAL_TAG_TAG_H_
