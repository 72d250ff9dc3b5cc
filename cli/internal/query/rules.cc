/*
 * Lists the YARA rules of an environment as a subcommand. NewRulesCmd registers QueryRules with
 * the shared leaf builder; a run gets credentials, channel and filter, makes one call and prints
 * what RuleRows takes from the reply. Neither sorting nor further pages are requested.
 */
#include "cli/internal/query/rules.h"

#include "api/enum_text.h"
#include "cli/internal/query/query_leaf.h"
#include "rpc/call.h"

namespace kelto::cli::query {

namespace fe = ::orrindale::plinthwork::frontend::api;
using framework::Command;

namespace {

output::Rows RuleRows(const fe::QueryYaraRulesResponse& reply) {
  output::Rows rows;
  // Key and heading differ only for the update time; cells are matched to these pairs by position.
  rows.fields = {{"Name", "Name"},
                 {"Status", "Status"},
                 {"UpdateTime", "Update Time"},
                 {"Version", "Version"}};
  rows.rows.reserve(reply.rules_size());
  for (const orrindale::api::Rule& rule : reply.rules()) {
    // Name and version sit in the nested rule ID, status and time in the rule itself. A status
    // with a name prints as that name, such as STATUS_ACTIVE, and one without as its number. An
    // absent ID gives an empty name and version 0.
    rows.rows.push_back({rule.rule_id().name(), api::EnumText(rule.status()),
                         TimeOf(rule.update_time()),
                         static_cast<int64_t>(rule.rule_id().version())});
  }
  return rows;
}

errors::Error QueryRules(Settings& settings, Command& cmd,
                         const std::vector<std::string>& args) {
  bool json = WantJSON(cmd);
  ASSIGN_OR_RETURN(CallAuth auth, settings.AuthContext());
  ASSIGN_OR_RETURN(PreparedQuery q, PrepareQueryFilter(settings, args));
  // Apart from the filter the request keeps its defaults.
  fe::QueryYaraRulesRequest request;
  *request.mutable_filter() = q.filter;
  std::unique_ptr<rpc::CallContext> context = auth.NewContext();
  ASSIGN_OR_RETURN(
      fe::QueryYaraRulesResponse reply,
      rpc::Call(*q.channel, KELTO_RPC_METHOD(fe::Query, QueryYaraRules),
                *context, request));
  return PrintRows(cmd.Out(), RuleRows(reply), json);
}

}  // namespace

std::unique_ptr<Command> NewRulesCmd(Settings& settings) {
  return NewLeafCmd("rules [query]",
                    "Queries yara rules within an environment.", settings,
                    QueryRules);
}

}  // namespace kelto::cli::query
