/*
 * Builds the `tags` group from its two subcommands; the delete one keeps a reference to
 * `settings`, which must therefore outlive the returned command.
 */
#include "cli/internal/tag/tag.h"

#include "cli/internal/tag/create.h"
#include "cli/internal/tag/delete.h"

namespace kelto::cli::tag {

std::unique_ptr<framework::Command> NewCmd(Settings& settings) {
  auto cmd = std::make_unique<framework::Command>(
      "tags", "Tools for interacting with tags on different entities");
  cmd->AddCommand(NewCreateCmd(settings));
  cmd->AddCommand(NewDeleteCmd(settings));
  return cmd;
}

}  // namespace kelto::cli::tag
