/*
 * Fetches the caller's environments in one call, sorts them by name and prints them through
 * PrintListing. GetEnvs makes the call and returns the records, EnvRows turns them into rows, and
 * NewGetEnvsCmd ties EnvRows to the command. Creation times go in as finished short text rather
 * than as a Time value, so a listing shows them without seconds.
 */
#include "cli/internal/plinthwork/frontend/getenvs.h"

#include <fmt/format.h>

#include <algorithm>

#include "cli/internal/output/rows.h"
#include "cli/internal/plinthwork/frontend/listing.h"
#include "rpc/call.h"

namespace kelto::cli::plinthwork {

namespace fe = ::orrindale::plinthwork::frontend::api;
using framework::Command;

namespace {

errors::Result<output::Rows> EnvRows(const CallAuth& auth,
                                     grpc::ChannelInterface& channel) {
  // The empty id list asks for all environments the caller may access.
  ASSIGN_OR_RETURN(std::vector<orrindale::api::Environment> envs,
                   GetEnvs(auth, channel, {}));
  output::Rows rows;
  rows.fields = {{"Name", "Environment Name"},
                 {"EnvironmentID", "Environment ID"},
                 {"DefaultAssetID", "Default Asset ID"},
                 {"CreateTime", "Create Time"}};
  for (const orrindale::api::Environment& env : envs) {
    // Values stand in the order of the fields above, as the printers pair them by index.
    rows.rows.push_back({env.name(), env.id().id(), env.default_asset_id().id(),
                         ShortTimeText(env.create_time().seconds())});
  }
  return rows;
}

}  // namespace

errors::Result<std::vector<orrindale::api::Environment>> GetEnvs(
    const CallAuth& auth, grpc::ChannelInterface& channel,
    const std::vector<std::string>& environment_ids) {
  fe::GetEnvironmentsRequest request;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  for (const std::string& id : environment_ids) {
    request.add_environment_ids(id);
  }
#pragma GCC diagnostic pop
  std::unique_ptr<rpc::CallContext> context = auth.NewContext();
  ASSIGN_OR_RETURN(
      orrindale::api::Environments reply,
      rpc::Call(channel, KELTO_RPC_METHOD(fe::Environments, GetEnvironments),
                *context, request));
  std::vector<orrindale::api::Environment> envs(reply.environments().begin(),
                                                reply.environments().end());
  // Equal names keep the order of the reply.
  std::stable_sort(
      envs.begin(), envs.end(),
      [](const orrindale::api::Environment& a,
         const orrindale::api::Environment& b) { return a.name() < b.name(); });
  return envs;
}

std::string ShortTimeText(int64_t seconds) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr",
                                            "May", "Jun", "Jul", "Aug",
                                            "Sep", "Oct", "Nov", "Dec"};
  output::CivilTime c = output::ToCivil(output::Time{seconds, 0});
  // The remainder is negative for years before 0, so 100 is added and taken off again: -1 gives
  // 99, 2024 gives 24.
  int64_t yy = ((c.year % 100) + 100) % 100;
  // Months count from 1, the array from 0.
  return fmt::format("{:02d} {} {:02d} {:02d}:{:02d} +0000", c.day,
                     kMonths[c.month - 1], yy, c.hour, c.minute);
}

std::unique_ptr<Command> NewGetEnvsCmd(Settings& settings) {
  auto cmd = std::make_unique<Command>(
      "getenvs",
      "Prints a table of the environments that you are authorized to access");
  // The lambda keeps only a reference, so settings must outlive the command.
  cmd->set_run([&settings](Command& c, const std::vector<std::string>&) {
    return PrintListing(settings, c.Out(), EnvRows);
  });
  return cmd;
}

}  // namespace kelto::cli::plinthwork
