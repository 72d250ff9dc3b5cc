// `kelto tags create`: puts one tag on one asset, rule version or object.
#ifndef KELTO_CLI_INTERNAL_TAG_CREATE_H_
#define KELTO_CLI_INTERNAL_TAG_CREATE_H_

#include <memory>

#include "cli/internal/framework/command.h"
#include "cli/internal/settings.h"

namespace kelto::cli::tag {

// The "create" command with the tag flags. On success it prints
// "Successfully created tag <tag>" with the stored tag in its one-line text
// form; a failure is printed as "Error: <error>" and exits with status 1.
std::unique_ptr<framework::Command> NewCreateCmd(Settings& settings);

}  // namespace kelto::cli::tag

#endif  // KELTO_CLI_INTERNAL_TAG_CREATE_H_
