// Creating an asset through the public API's Assets service, as `onboard`
// and `plinthwork mkasset` both do; each command puts the call's error in a
// text of its own. Inline so that the two command groups share it without
// one depending on the other's library.
#ifndef KELTO_CLI_INTERNAL_CREATE_ASSET_H_
#define KELTO_CLI_INTERNAL_CREATE_ASSET_H_

#include <memory>
#include <string>

#include "base/errors/error.h"
#include "cli/internal/settings.h"
#include "lanternix/api/v202112/assets.grpc.pb.h"
#include "rpc/call.h"

namespace kelto::cli {

// The request for a new asset labelled `label` in environment
// `environment_id`.
inline ::orrindale::lanternix::api::v202112::CreateAssetRequest
NewCreateAssetRequest(const std::string& label,
                      const std::string& environment_id) {
  ::orrindale::lanternix::api::v202112::CreateAssetRequest request;
  request.mutable_asset()->set_label(label);
  request.mutable_asset()->mutable_environment_id()->set_id(environment_id);
  return request;
}

// The asset that `request` created; fails with the call's error unchanged
// (an rpc::StatusError).
inline errors::Result<::orrindale::lanternix::api::v202112::Asset> CreateAsset(
    const CallAuth& auth, grpc::ChannelInterface& channel,
    const ::orrindale::lanternix::api::v202112::CreateAssetRequest& request) {
  namespace pub = ::orrindale::lanternix::api::v202112;
  std::unique_ptr<grpc::ClientContext> context = auth.NewContext();
  return rpc::Call(channel, KELTO_RPC_METHOD(pub::Assets, CreateAsset),
                   *context, request);
}

}  // namespace kelto::cli

#endif  // KELTO_CLI_INTERNAL_CREATE_ASSET_H_
