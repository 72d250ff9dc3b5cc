/*
 * Lists the assets of an environment as a subcommand. NewAssetsCmd hands QueryAssets to the shared
 * leaf builder; when run, it gets the credentials, then the channel and filter, makes one call and
 * passes the reply through AssetRows to PrintRows. The first step that fails ends the run with its
 * error, before anything is printed.
 */
#include "cli/internal/query/assets.h"

#include "cli/internal/environment_query.h"
#include "cli/internal/query/query_leaf.h"
#include "rpc/call.h"

namespace kelto::cli::query {

namespace fe = ::orrindale::plinthwork::frontend::api;
using framework::Command;

namespace {

output::Rows AssetRows(const fe::QueryAssetsResponse& reply) {
  output::Rows rows;
  // The first text of each pair is the JSON key, the second the table heading; the cells below
  // must keep this order.
  rows.fields = {
      {"ID", "ID"}, {"Name", "Name"}, {"CreateTime", "Creation Time"}};
  rows.rows.reserve(reply.assets_size());
  for (const orrindale::api::Asset& asset : reply.assets()) {
    rows.rows.push_back(
        {asset.identifier().id(), asset.name(), TimeOf(asset.create_time())});
  }
  return rows;
}

errors::Error QueryAssets(Settings& settings, Command& cmd,
                          const std::vector<std::string>& args) {
  bool json = WantJSON(cmd);
  // Taken before the filter, so with both token and environment missing it is the token that gets
  // reported.
  ASSIGN_OR_RETURN(CallAuth auth, settings.AuthContext());
  ASSIGN_OR_RETURN(PreparedQuery q, PrepareQueryFilter(settings, args));
  fe::QueryAssetsRequest request;
  SetDeprecatedFilter(request, q.filter);
  request.set_order_direction(fe::DEC);
  std::unique_ptr<rpc::CallContext> context = auth.NewContext();
  ASSIGN_OR_RETURN(
      fe::QueryAssetsResponse reply,
      rpc::Call(*q.channel, KELTO_RPC_METHOD(fe::Query, QueryAssets), *context,
                request));
  return PrintRows(cmd.Out(), AssetRows(reply), json);
}

}  // namespace

std::unique_ptr<Command> NewAssetsCmd(Settings& settings) {
  return NewLeafCmd("assets [query]", "Queries assets within an environment.",
                    settings, QueryAssets);
}

}  // namespace kelto::cli::query
