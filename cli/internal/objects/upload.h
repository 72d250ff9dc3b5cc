// `kelto objects upload`: adds local files and directory trees to an asset.
#ifndef KELTO_CLI_INTERNAL_OBJECTS_UPLOAD_H_
#define KELTO_CLI_INTERNAL_OBJECTS_UPLOAD_H_

#include <memory>

#include "cli/internal/framework/command.h"

namespace kelto::cli {
class Settings;
}

namespace kelto::objects {

std::unique_ptr<cli::framework::Command> NewUploadCmd(cli::Settings& settings);

}  // namespace kelto::objects

#endif  // KELTO_CLI_INTERNAL_OBJECTS_UPLOAD_H_
