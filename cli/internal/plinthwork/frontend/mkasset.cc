/*
 * Creates one asset from the single command argument and prints the label and name that the server
 * returned. MkAssetCommand gathers the environment ID, credentials and connection, then leaves the
 * request and its error text to MkAsset.
 */
#include "cli/internal/plinthwork/frontend/mkasset.h"

#include <vector>

#include "base/text/strutils/quote.h"
#include "cli/internal/create_asset.h"

namespace kelto::cli::plinthwork {

namespace pub = ::orrindale::lanternix::api::v202112;
using framework::Command;

const errors::Error kErrAssetRequired = errors::New("asset must be set");

namespace {

errors::Error MkAssetCommand(Settings& settings, Command& cmd,
                             const std::vector<std::string>& args) {
  // The environment ID is read first, so when the token is missing too, the environment is what
  // the user hears about.
  ASSIGN_OR_RETURN(std::string environment_id, settings.GetEnvironmentID());
  ASSIGN_OR_RETURN(CallAuth auth, settings.AuthContext());
  ASSIGN_OR_RETURN(std::shared_ptr<grpc::Channel> channel,
                   settings.PlinthworkConn());
  // ExactArgs(1) on the command is what makes args[0] valid here.
  ASSIGN_OR_RETURN(pub::Asset asset,
                   MkAsset(auth, environment_id, *channel, args[0]));
  cmd.Out() << "Created asset: " << strutils::Quote(asset.label()) << "\n"
            << "Asset ID: " << strutils::Quote(asset.name()) << "\n";
  cmd.Out().flush();
  return errors::OK();
}

}  // namespace

errors::Result<pub::Asset> MkAsset(const CallAuth& auth,
                                   const std::string& environment_id,
                                   grpc::ChannelInterface& channel,
                                   const std::string& asset_name) {
  // An empty name is refused only after the settings and connection steps of the command have
  // succeeded, so their errors win over this one.
  if (asset_name.empty()) return kErrAssetRequired;
  errors::Result<pub::Asset> asset = CreateAsset(
      auth, channel, NewCreateAssetRequest(asset_name, environment_id));
  if (!asset.ok()) {
    // The two blanks between the fields are part of the message, which the tests match.
    return errors::Errorf(
        "client.CreateAsset(name:{}  environment_id:{}) error: {}",
        strutils::Quote(asset_name), strutils::Quote(environment_id),
        asset.error());
  }
  return asset;
}

std::unique_ptr<Command> NewMkAssetCmd(Settings& settings) {
  auto cmd =
      std::make_unique<Command>("mkasset <ASSET NAME>", "Creates a new asset.");
  cmd->set_args(framework::ExactArgs(1));
  cmd->set_run([&settings](Command& c, const std::vector<std::string>& args) {
    return MkAssetCommand(settings, c, args);
  });
  return cmd;
}

}  // namespace kelto::cli::plinthwork
