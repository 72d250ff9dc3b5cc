// `kelto plinthwork mkasset <ASSET NAME>`: creates an asset in the
// configured environment through the public API.
#ifndef KELTO_CLI_INTERNAL_PLINTHWORK_FRONTEND_MKASSET_H_
#define KELTO_CLI_INTERNAL_PLINTHWORK_FRONTEND_MKASSET_H_

#include <memory>
#include <string>

#include "base/errors/error.h"
#include "cli/internal/framework/command.h"
#include "cli/internal/settings.h"
#include "lanternix/api/v202112/assets.grpc.pb.h"

namespace kelto::cli::plinthwork {

// "asset must be set".
extern const errors::Error kErrAssetRequired;

std::unique_ptr<framework::Command> NewMkAssetCmd(Settings& settings);

// Creates the asset `asset_name` in `environment_id`. Fails with
// kErrAssetRequired for an empty name, without a call, or with
// "client.CreateAsset(name:%q  environment_id:%q) error: %v".
errors::Result<::orrindale::lanternix::api::v202112::Asset> MkAsset(
    const CallAuth& auth, const std::string& environment_id,
    grpc::ChannelInterface& channel, const std::string& asset_name);

}  // namespace kelto::cli::plinthwork

#endif  // KELTO_CLI_INTERNAL_PLINTHWORK_FRONTEND_MKASSET_H_
