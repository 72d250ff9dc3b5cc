/*
 * Lists the host names of an environment as a subcommand. The run function given to the leaf
 * builder makes a single call with the shared filter, and HostnameRows reduces the reply to one
 * column for PrintRows. No sort order is requested, so rows appear just as the reply holds them.
 */
#include "cli/internal/query/hostnames.h"

#include "cli/internal/query/query_leaf.h"
#include "rpc/call.h"

namespace kelto::cli::query {

namespace fe = ::orrindale::plinthwork::frontend::api;
using framework::Command;

namespace {

output::Rows HostnameRows(const fe::QueryHostnamesResponse& reply) {
  output::Rows rows;
  // One column still needs a row of its own for each host, so each cell is wrapped in a list.
  rows.fields = {{"Hostname", "Hostname"}};
  rows.rows.reserve(reply.hostnames_size());
  for (const orrindale::api::Hostname& host : reply.hostnames()) {
    rows.rows.push_back({host.hostname()});
  }
  return rows;
}

errors::Error QueryHostnames(Settings& settings, Command& cmd,
                             const std::vector<std::string>& args) {
  bool json = WantJSON(cmd);
  ASSIGN_OR_RETURN(CallAuth auth, settings.AuthContext());
  ASSIGN_OR_RETURN(PreparedQuery q, PrepareQueryFilter(settings, args));
  // The filter goes in whole; nothing else is set on this request.
  fe::QueryHostnamesRequest request;
  *request.mutable_filter() = q.filter;
  std::unique_ptr<rpc::CallContext> context = auth.NewContext();
  ASSIGN_OR_RETURN(
      fe::QueryHostnamesResponse reply,
      rpc::Call(*q.channel, KELTO_RPC_METHOD(fe::Query, QueryHostnames),
                *context, request));
  return PrintRows(cmd.Out(), HostnameRows(reply), json);
}

}  // namespace

std::unique_ptr<Command> NewHostnamesCmd(Settings& settings) {
  return NewLeafCmd("hostnames [query]",
                    "Queries hostnames addresses within an environment.",
                    settings, QueryHostnames);
}

}  // namespace kelto::cli::query
