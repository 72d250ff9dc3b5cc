// The `plinthwork` command group: administration commands that talk to the
// frontend API directly (environments, organizations, assets and the
// objects that each YARA rule matches).
#ifndef KELTO_CLI_INTERNAL_PLINTHWORK_FRONTEND_PLINTHWORK_H_
#define KELTO_CLI_INTERNAL_PLINTHWORK_FRONTEND_PLINTHWORK_H_

#include <memory>

#include "cli/internal/framework/command.h"
#include "cli/internal/settings.h"

namespace kelto::cli::plinthwork {

// The "plinthwork" group with getmatches, mkasset, mkenv, getenvs and
// getorgs, in that order. Run bare it prints its usage and succeeds.
std::unique_ptr<framework::Command> NewCmd(Settings& settings);

}  // namespace kelto::cli::plinthwork

#endif  // KELTO_CLI_INTERNAL_PLINTHWORK_FRONTEND_PLINTHWORK_H_
