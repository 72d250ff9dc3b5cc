// `kelto onboard <ASSET NAME>`: registers the local machine as a new asset
// of the configured environment and writes a configuration file,
// "kelto.yaml" in the configuration directory, that names the new asset.
#ifndef KELTO_CLI_INTERNAL_ONBOARD_ONBOARD_H_
#define KELTO_CLI_INTERNAL_ONBOARD_ONBOARD_H_

#include <memory>
#include <ostream>
#include <string>

#include "base/errors/error.h"
#include "cli/internal/framework/command.h"
#include "cli/internal/settings.h"
#include "lanternix/api/v202112/assets.pb.h"

namespace kelto::cli::onboard {

// "asset must be set".
extern const errors::Error kErrAssetRequired;

// The "onboard <ASSET NAME>" command, exactly one argument.
std::unique_ptr<framework::Command> NewCmd(Settings& settings);

// Creates the asset `asset_name` in the configured environment with the
// public API's CreateAsset. Fails, in this order, with the settings'
// missing environment or token error, the connection's error,
// kErrAssetRequired, or "client.CreateAsset(%v) error: %v" with the request
// and the call's error text.
errors::Result<::orrindale::lanternix::api::v202112::Asset> MkAsset(
    const Settings& settings, const std::string& asset_name);

// Sets the `asset_id` setting to the asset's upload token id and writes the
// effective configuration as YAML to "kelto.yaml" in the configuration
// directory: whole or not at all, readable and writable by the owner only
// (the file holds the configured credentials). Waiting for another
// process's lock on the file is told on `warn`.
errors::Error WriteConfig(
    Settings& settings,
    const ::orrindale::lanternix::api::v202112::Asset& asset,
    std::ostream& warn);

}  // namespace kelto::cli::onboard

#endif  // KELTO_CLI_INTERNAL_ONBOARD_ONBOARD_H_
