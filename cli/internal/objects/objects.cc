/*
 * Assembles the objects command group by passing the same settings to each subcommand's
 * constructor.
 */
#include "cli/internal/objects/objects.h"

#include "cli/internal/objects/detonate.h"
#include "cli/internal/objects/download.h"
#include "cli/internal/objects/filter/filter.h"
#include "cli/internal/objects/upload.h"

namespace kelto::objects {

std::unique_ptr<cli::framework::Command> NewCmd(cli::Settings& settings) {
  auto cmd = std::make_unique<cli::framework::Command>(
      "objects", "Tools for interacting with objects");
  cmd->AddCommand(NewDownloadCmd(settings));
  cmd->AddCommand(NewUploadCmd(settings));
  cmd->AddCommand(NewDetonateCmd(settings));
  // The qualifier matters: a plain `NewCmd` here would name the enclosing function and recurse
  // without end.
  cmd->AddCommand(filter::NewCmd(settings));
  return cmd;
}

}  // namespace kelto::objects
