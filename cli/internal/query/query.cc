/*
 * Assembles the query command group from its five leaves, which all keep a reference to the same
 * Settings.
 */
#include "cli/internal/query/query.h"

#include "cli/internal/query/assets.h"
#include "cli/internal/query/files.h"
#include "cli/internal/query/hostnames.h"
#include "cli/internal/query/ips.h"
#include "cli/internal/query/rules.h"

namespace kelto::cli::query {

std::unique_ptr<framework::Command> NewCmd(Settings& settings) {
  // No run function is set on the group, which is why running it bare shows the usage.
  auto cmd = std::make_unique<framework::Command>(
      "query", "Queries resources within an environment.");
  cmd->AddCommand(NewAssetsCmd(settings));
  cmd->AddCommand(NewFilesCmd(settings));
  cmd->AddCommand(NewRulesCmd(settings));
  cmd->AddCommand(NewIPsCmd(settings));
  cmd->AddCommand(NewHostnamesCmd(settings));
  return cmd;
}

}  // namespace kelto::cli::query
