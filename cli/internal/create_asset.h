// Creating an asset through the public API's Assets service, as `onboard`
// and `plinthwork mkasset` both do; each command puts the call's error in a
// text of its own. It lives below the command groups so that the two share
// it without one depending on the other.
#ifndef KELTO_CLI_INTERNAL_CREATE_ASSET_H_
#define KELTO_CLI_INTERNAL_CREATE_ASSET_H_

#include <string>

#include "base/errors/error.h"
#include "cli/internal/settings.h"
#include "lanternix/api/v202112/assets.pb.h"

namespace kelto::cli {

// The request for a new asset labelled `label` in environment
// `environment_id`.
::orrindale::lanternix::api::v202112::CreateAssetRequest NewCreateAssetRequest(
    const std::string& label, const std::string& environment_id);

// The asset that `request` created; fails with the call's error unchanged
// (an rpc::StatusError).
errors::Result<::orrindale::lanternix::api::v202112::Asset> CreateAsset(
    const CallAuth& auth, grpc::ChannelInterface& channel,
    const ::orrindale::lanternix::api::v202112::CreateAssetRequest& request);

}  // namespace kelto::cli

#endif  // KELTO_CLI_INTERNAL_CREATE_ASSET_H_
