// `kelto auth maintenance`: asks the Auth service for a maintenance token
// of the configured environment and prints it.
#ifndef KELTO_CLI_INTERNAL_AUTH_MAINTENANCE_H_
#define KELTO_CLI_INTERNAL_AUTH_MAINTENANCE_H_

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/errors/error.h"
#include "cli/internal/framework/command.h"
#include "cli/internal/settings.h"

namespace kelto::cli::auth {

// The "maintenance" command; it prints the token on the process's standard
// output.
std::unique_ptr<framework::Command> NewMaintenanceCmd(Settings& settings);

// The work of the command: dials the frontend address without its leading
// "api.", calls GenerateMaintenanceToken for the environment and writes the
// token and a line end to `out`. Errors of the settings, the connection and
// the call return unchanged.
errors::Error AuthMaintenance(const Settings& settings, std::ostream& out);

}  // namespace kelto::cli::auth

#endif  // KELTO_CLI_INTERNAL_AUTH_MAINTENANCE_H_
