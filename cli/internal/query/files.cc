/*
 * Lists the files of an environment, largest first, as a subcommand. NewFilesCmd binds
 * QueryObjects to the shared leaf shape; a run turns the settings and the optional query text into
 * one request, and FileRows turns the reply into rows for PrintRows. Only that one reply is
 * printed, even if it names a next page.
 */
#include "cli/internal/query/files.h"

#include "cli/internal/environment_query.h"
#include "cli/internal/query/query_leaf.h"
#include "rpc/call.h"

namespace kelto::cli::query {

namespace fe = ::orrindale::plinthwork::frontend::api;
using framework::Command;

namespace {

output::Rows FileRows(const fe::QueryObjectsResponse& reply) {
  output::Rows rows;
  // JSON key first, table heading second. The cells pushed below are matched to these by position.
  rows.fields = {{"Sha256", "SHA256 Hash"},
                 {"Md5", "MD5 Hash"},
                 {"Sha1", "SHA1 Hash"},
                 {"Size", "File Size"}};
  rows.rows.reserve(reply.objects_size());
  for (const orrindale::api::Object& object : reply.objects()) {
    // The cast picks the signed integer kind of cell, which comes out as a bare number in JSON,
    // such as 42.
    rows.rows.push_back({object.sha256(), object.md5(), object.sha1(),
                         static_cast<int64_t>(object.size())});
  }
  return rows;
}

errors::Error QueryObjects(Settings& settings, Command& cmd,
                           const std::vector<std::string>& args) {
  bool json = WantJSON(cmd);
  ASSIGN_OR_RETURN(CallAuth auth, settings.AuthContext());
  ASSIGN_OR_RETURN(PreparedQuery q, PrepareQueryFilter(settings, args));
  fe::QueryObjectsRequest request;
  SetDeprecatedFilter(request, q.filter);
  // Both settings are needed for largest first: the field to sort by, and the descending
  // direction.
  request.set_order_by(fe::QueryObjectsRequest::RAW_SIZE);
  request.set_order_direction(fe::DEC);
  request.set_query_source(orrindale::api::INTERNAL);
  std::unique_ptr<rpc::CallContext> context = auth.NewContext();
  ASSIGN_OR_RETURN(
      fe::QueryObjectsResponse reply,
      rpc::Call(*q.channel, KELTO_RPC_METHOD(fe::Query, QueryObjects), *context,
                request));
  return PrintRows(cmd.Out(), FileRows(reply), json);
}

}  // namespace

std::unique_ptr<Command> NewFilesCmd(Settings& settings) {
  return NewLeafCmd("files [query]", "Queries files within an environment.",
                    settings, QueryObjects);
}

}  // namespace kelto::cli::query
