/*
 * Assembles the auth command by passing one settings object, by reference, to three subcommand
 * builders, then hands ownership of the finished group to the caller.
 */
#include "cli/internal/auth/auth.h"

#include "cli/internal/auth/login.h"
#include "cli/internal/auth/logout.h"
#include "cli/internal/auth/maintenance.h"

namespace kelto::cli::auth {

std::unique_ptr<framework::Command> NewCmd(Settings& settings) {
  auto cmd = std::make_unique<framework::Command>("auth",
                                                  "Tools to manage kelto auth");
  cmd->AddCommand(NewLoginCmd(settings));
  cmd->AddCommand(NewLogoutCmd(settings));
  cmd->AddCommand(NewMaintenanceCmd(settings));
  return cmd;
}

}  // namespace kelto::cli::auth
