/*
 * Builds the command whose run step hands the chosen --type and the command's output stream to
 * PrintConfig; settings is captured by reference and must outlive the command.
 */
#include "cli/internal/config/config.h"

#include "cli/internal/config_formats.h"

namespace kelto::cli::config {

std::unique_ptr<framework::Command> NewCmd(Settings& settings) {
  auto cmd = std::make_unique<framework::Command>(
      "config", "Prints the current configuration");
  cmd->Flags()
      .String("type", "", "yaml",
              "configuration type to print: json, toml, yaml, yml, properties, "
              "props, prop, hcl, tfvars, dotenv, env or ini")
      .MarkChoices(ConfigTypes());
  cmd->set_run(
      [&settings](framework::Command& c, const std::vector<std::string>&) {
        // A failed lookup of the flag is not reported here; PrintConfig then gets an empty type.
        errors::Result<std::string> type = c.GetString("type");
        return settings.PrintConfig(c.Out(), type.ok() ? *type : "");
      });
  return cmd;
}

}  // namespace kelto::cli::config
