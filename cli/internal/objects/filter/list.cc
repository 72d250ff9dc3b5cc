/*
 * Fetches the filters of the configured environment in one call and prints them as a table in the
 * order of the reply. An empty reply is a success with its own message, so the user sees a
 * sentence rather than a table without rows.
 */
#include "cli/internal/objects/filter/filter.h"
#include "cli/internal/output/table.h"

namespace kelto::objects::filter {

namespace core = ::orrindale::api;
using cli::framework::Command;

namespace {

errors::Error ListFilters(cli::Settings& settings, Command& cmd) {
  ASSIGN_OR_RETURN(IntakeCall call, PrepareIntakeClient(settings));
  core::ListFiltersRequest request;
  request.mutable_env_id()->set_id(call.env_id);
  auto context = call.auth.NewContext();
  ASSIGN_OR_RETURN(core::ListFiltersResponse reply,
                   call.client->ListFilters(*context, request));
  if (reply.filters().empty()) {
    cmd.Out() << "Found no intake filters for environment " << call.env_id
              << "\n";
    cmd.Out().flush();
    return errors::OK();
  }
  output::Rows rows;
  // The cells pushed for each filter below must keep the order of these fields, name before
  // expression.
  rows.fields = {{"Name", "Name"}, {"Expression", "Expression"}};
  for (const core::Filter& f : reply.filters()) {
    rows.rows.push_back({f.name(), f.filter()});
  }
  output::PrintTable(cmd.Out(), rows);
  cmd.Out().flush();
  return errors::OK();
}

}  // namespace

std::unique_ptr<Command> NewListCmd(cli::Settings& settings) {
  auto cmd = std::make_unique<Command>("list", "List all intake filters");
  cmd->set_args(cli::framework::ExactArgs(0));
  // The arguments are left unnamed because the count of 0 set above leaves nothing to read.
  cmd->set_run([&settings](Command& c, const std::vector<std::string>&) {
    return ListFilters(settings, c);
  });
  return cmd;
}

}  // namespace kelto::objects::filter
