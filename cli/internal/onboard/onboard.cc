#include "cli/internal/onboard/onboard.h"

#include <sstream>
#include <vector>

#include "api/text_form.h"
#include "base/file/write_file.h"
#include "base/text/strutils/quote.h"
#include "cli/internal/create_asset.h"
#include "cli/internal/files.h"

namespace kelto::cli::onboard {

namespace pub = ::orrindale::lanternix::api::v202112;
using framework::Command;

const errors::Error kErrAssetRequired = errors::New("asset must be set");

namespace {

// The upload token's id, which the platform also uses as the asset's id;
// empty when the reply lacks it.
std::string AssetID(const pub::Asset& asset) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  return asset.id().id();
#pragma GCC diagnostic pop
}

errors::Error Onboard(Settings& settings, Command& cmd,
                      const std::vector<std::string>& args) {
  ASSIGN_OR_RETURN(pub::Asset asset, MkAsset(settings, args[0]));
  cmd.Out() << "Created asset: " << strutils::Quote(asset.name()) << "\n"
            << "Asset ID: " << strutils::Quote(AssetID(asset)) << "\n";
  cmd.Out().flush();
  return WriteConfig(settings, asset, cmd.Err());
}

}  // namespace

errors::Result<pub::Asset> MkAsset(const Settings& settings,
                                   const std::string& asset_name) {
  ASSIGN_OR_RETURN(std::string environment_id, settings.GetEnvironmentID());
  ASSIGN_OR_RETURN(CallAuth auth, settings.AuthContext());
  ASSIGN_OR_RETURN(std::shared_ptr<grpc::Channel> channel,
                   settings.PlinthworkConn());
  if (asset_name.empty()) return kErrAssetRequired;

  pub::CreateAssetRequest request =
      NewCreateAssetRequest(asset_name, environment_id);
  errors::Result<pub::Asset> asset = CreateAsset(auth, *channel, request);
  if (!asset.ok()) {
    return errors::Errorf("client.CreateAsset({}) error: {}",
                          api::TextForm(request), asset.error());
  }
  return asset;
}

errors::Error WriteConfig(Settings& settings, const pub::Asset& asset,
                          std::ostream& warn) {
  RETURN_IF_ERROR(settings.MakeDefaultConfigDir());
  settings.SetAssetID(AssetID(asset));
  // The whole text first, then one atomic write: a failure leaves the
  // previous file (or none), never a part of the new one.
  std::ostringstream yaml;
  RETURN_IF_ERROR(settings.PrintConfig(yaml, "yaml"));
  file::WriteOptions options = ConfigFileWriteOptions(".kelto.yaml.", warn);
  // The file holds the asset's upload token: owner-only even when an
  // existing file is rewritten in place.
  options.in_place_takes_mode = true;
  return file::WriteFile(settings.DefaultConfigPath() + "/kelto.yaml",
                         yaml.str(), options);
}

std::unique_ptr<Command> NewCmd(Settings& settings) {
  auto cmd = std::make_unique<Command>(
      "onboard <ASSET NAME>",
      "create an asset for the local machine and create a config with its ID");
  cmd->set_args(framework::ExactArgs(1));
  cmd->set_run([&settings](Command& c, const std::vector<std::string>& args) {
    return Onboard(settings, c, args);
  });
  return cmd;
}

}  // namespace kelto::cli::onboard
