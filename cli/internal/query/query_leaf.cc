/*
 * Holds the steps that the query leaves have in common. A leaf is built by NewLeafCmd; its run
 * function then reads the flag with WantJSON, gets channel and filter from PrepareQueryFilter, and
 * ends in PrintRows.
 */
#include "cli/internal/query/query_leaf.h"

#include "cli/internal/environment_query.h"
#include "cli/internal/output/json.h"
#include "cli/internal/output/table.h"

namespace kelto::cli::query {

using framework::Command;

std::unique_ptr<Command> NewLeafCmd(std::string use, std::string short_help,
                                    Settings& settings, LeafFunc run) {
  auto cmd = std::make_unique<Command>(std::move(use), std::move(short_help));
  cmd->set_args(framework::RangeArgs(0, 1));
  cmd->Flags().Bool("json", "", false, "output results in JSON format");
  // `settings` is captured by reference and must outlive the command, whereas `run` is moved into
  // the closure.
  cmd->set_run([&settings, run = std::move(run)](
                   Command& c, const std::vector<std::string>& args) {
    return run(settings, c, args);
  });
  return cmd;
}

bool WantJSON(const Command& cmd) {
  errors::Result<bool> json = cmd.GetBool("json");
  return json.ok() && *json;
}

errors::Result<PreparedQuery> PrepareQueryFilter(
    const Settings& settings, const std::vector<std::string>& args) {
  // The environment is checked before connecting, so a missing one costs no connection.
  ASSIGN_OR_RETURN(std::string environment_id, settings.GetEnvironmentID());
  ASSIGN_OR_RETURN(std::shared_ptr<grpc::Channel> channel,
                   settings.PlinthworkConn());
  PreparedQuery prepared;
  prepared.channel = std::move(channel);
  prepared.filter = EnvironmentFilter(environment_id);
  // Without an argument the query text stays empty, and an empty argument gives the same filter.
  if (!args.empty()) prepared.filter.set_query(args[0]);
  return prepared;
}

output::Time TimeOf(const google::protobuf::Timestamp& ts) {
  return output::Time{ts.seconds(), ts.nanos()};
}

errors::Error PrintRows(std::ostream& out, const output::Rows& rows,
                        bool json) {
  if (!json) {
    output::PrintTable(out, rows);
    out.flush();
    return errors::OK();
  }
  // The whole text is built before the first byte goes out, so a failure leaves `out` untouched.
  ASSIGN_OR_RETURN(std::string text, output::RowsToJSON(rows));
  out << text;
  out.flush();
  return errors::OK();
}

}  // namespace kelto::cli::query
