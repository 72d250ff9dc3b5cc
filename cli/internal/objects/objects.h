// The `objects` command group: moving objects between the local machine and
// the platform.
#ifndef KELTO_CLI_INTERNAL_OBJECTS_OBJECTS_H_
#define KELTO_CLI_INTERNAL_OBJECTS_OBJECTS_H_

#include <memory>

#include "cli/internal/framework/command.h"

namespace kelto::cli {
class Settings;
}

namespace kelto::objects {

// The "objects" group with download, upload, detonate and filter.
std::unique_ptr<cli::framework::Command> NewCmd(cli::Settings& settings);

}  // namespace kelto::objects

#endif  // KELTO_CLI_INTERNAL_OBJECTS_OBJECTS_H_
