// The `config` command: prints the effective configuration.
#ifndef KELTO_CLI_INTERNAL_CONFIG_CONFIG_H_
#define KELTO_CLI_INTERNAL_CONFIG_CONFIG_H_

#include <memory>

#include "cli/internal/framework/command.h"
#include "cli/internal/settings.h"

namespace kelto::cli::config {

// "config" with the local flag --type (default "yaml"; completion offers
// the supported types); prints the configuration of `settings` in that type
// on its output stream.
std::unique_ptr<framework::Command> NewCmd(Settings& settings);

}  // namespace kelto::cli::config

#endif  // KELTO_CLI_INTERNAL_CONFIG_CONFIG_H_
