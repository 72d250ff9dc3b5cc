/*
 * Builds the request for a new asset and sends it as one CreateAsset call, with a context taken
 * from the caller's `auth`. Building and sending are separate, so the request a command sends is a
 * plain message it can hold first.
 */
#include "cli/internal/create_asset.h"

#include <memory>

#include "lanternix/api/v202112/assets.grpc.pb.h"
#include "rpc/call.h"

namespace kelto::cli {

namespace pub = ::orrindale::lanternix::api::v202112;

pub::CreateAssetRequest NewCreateAssetRequest(
    const std::string& label, const std::string& environment_id) {
  pub::CreateAssetRequest request;
  request.mutable_asset()->set_label(label);
  request.mutable_asset()->mutable_environment_id()->set_id(environment_id);
  return request;
}

errors::Result<pub::Asset> CreateAsset(const CallAuth& auth,
                                       grpc::ChannelInterface& channel,
                                       const pub::CreateAssetRequest& request) {
  // Owned here so that the context outlives the call that borrows it.
  std::unique_ptr<rpc::CallContext> context = auth.NewContext();
  return rpc::Call(channel, KELTO_RPC_METHOD(pub::Assets, CreateAsset),
                   *context, request);
}

}  // namespace kelto::cli
