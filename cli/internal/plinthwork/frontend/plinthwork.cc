/*
 * Builds the command group by attaching its five subcommands, which all work on the same settings
 * object.
 */
#include "cli/internal/plinthwork/frontend/plinthwork.h"

#include "cli/internal/plinthwork/frontend/getenvs.h"
#include "cli/internal/plinthwork/frontend/getmatches.h"
#include "cli/internal/plinthwork/frontend/getorgs.h"
#include "cli/internal/plinthwork/frontend/mkasset.h"
#include "cli/internal/plinthwork/frontend/mkenv.h"

namespace kelto::cli::plinthwork {

std::unique_ptr<framework::Command> NewCmd(Settings& settings) {
  auto cmd = std::make_unique<framework::Command>(
      "plinthwork", "Tools for interacting with plinthwork");
  // The settings go in by reference, and mkasset, mkenv and getorgs keep that reference for when
  // they run, so the object must outlive the group.
  cmd->AddCommand(NewGetMatchesCmd(settings));
  cmd->AddCommand(NewMkAssetCmd(settings));
  cmd->AddCommand(NewMkEnvCmd(settings));
  cmd->AddCommand(NewGetEnvsCmd(settings));
  cmd->AddCommand(NewGetOrgsCmd(settings));
  return cmd;
}

}  // namespace kelto::cli::plinthwork
