/*
 * Builds the command group by making each subcommand from the same settings and adding it to the
 * parent, which the caller then owns through the returned pointer.
 */
#include "cli/internal/yara/yara.h"

#include "cli/internal/yara/delete.h"
#include "cli/internal/yara/download.h"
#include "cli/internal/yara/list.h"
#include "cli/internal/yara/upload.h"

namespace kelto::cli::yara {

std::unique_ptr<framework::Command> NewCmd(Settings& settings) {
  auto cmd = std::make_unique<framework::Command>(
      "yara", "Tools for interacting with yara rules");
  cmd->AddCommand(NewDownloadCmd(settings));
  cmd->AddCommand(NewListCmd(settings));
  cmd->AddCommand(NewUploadCmd(settings));
  cmd->AddCommand(NewDeleteCmd(settings));
  return cmd;
}

}  // namespace kelto::cli::yara
