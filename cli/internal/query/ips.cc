/*
 * Lists the IP addresses of an environment as a subcommand. The work is one call with the shared
 * filter, whose reply IPRows turns into a single column for PrintRows. Rows keep the order of the
 * reply, and a next page is not fetched.
 */
#include "cli/internal/query/ips.h"

#include "cli/internal/query/query_leaf.h"
#include "rpc/call.h"

namespace kelto::cli::query {

namespace fe = ::orrindale::plinthwork::frontend::api;
using framework::Command;

namespace {

output::Rows IPRows(const fe::QueryIPAddressesResponse& reply) {
  output::Rows rows;
  // "IP" is the key that scripts see in the JSON output, while "IP Address" serves the table
  // alone.
  rows.fields = {{"IP", "IP Address"}};
  rows.rows.reserve(reply.ip_addresses_size());
  for (const orrindale::api::IpAddress& ip : reply.ip_addresses()) {
    rows.rows.push_back({ip.ip()});
  }
  return rows;
}

errors::Error QueryIPs(Settings& settings, Command& cmd,
                       const std::vector<std::string>& args) {
  bool json = WantJSON(cmd);
  // Missing credentials end the run here, before a connection is asked for.
  ASSIGN_OR_RETURN(CallAuth auth, settings.AuthContext());
  ASSIGN_OR_RETURN(PreparedQuery q, PrepareQueryFilter(settings, args));
  fe::QueryIPAddressesRequest request;
  *request.mutable_filter() = q.filter;
  std::unique_ptr<rpc::CallContext> context = auth.NewContext();
  ASSIGN_OR_RETURN(
      fe::QueryIPAddressesResponse reply,
      rpc::Call(*q.channel, KELTO_RPC_METHOD(fe::Query, QueryIPAddresses),
                *context, request));
  return PrintRows(cmd.Out(), IPRows(reply), json);
}

}  // namespace

std::unique_ptr<Command> NewIPsCmd(Settings& settings) {
  return NewLeafCmd("ips [query]",
                    "Queries IP addresses within an environment.", settings,
                    QueryIPs);
}

}  // namespace kelto::cli::query
