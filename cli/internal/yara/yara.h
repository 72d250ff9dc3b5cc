// The `yara` command group: managing the YARA rules of the environment that
// the `environment_id` setting names.
#ifndef KELTO_CLI_INTERNAL_YARA_YARA_H_
#define KELTO_CLI_INTERNAL_YARA_YARA_H_

#include <memory>

#include "cli/internal/framework/command.h"

namespace kelto::cli {
class Settings;
}

namespace kelto::cli::yara {

// The "yara" group with download, list, upload and delete. Building it
// reads the working directory, the default target of download.
std::unique_ptr<framework::Command> NewCmd(Settings& settings);

}  // namespace kelto::cli::yara

#endif  // KELTO_CLI_INTERNAL_YARA_YARA_H_
