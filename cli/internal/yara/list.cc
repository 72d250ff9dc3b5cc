/*
 * Gathers the rules of all pages into one set of rows and only then prints them, as JSON or as a
 * table. An error on any page therefore ends the command before a single row is shown. Settings
 * supply the environment, the credentials and the channel, and the rows carry both the field names
 * and the table headings.
 */
#include "cli/internal/yara/list.h"

#include <vector>

#include "cli/internal/environment_query.h"
#include "cli/internal/output/json.h"
#include "cli/internal/output/table.h"

namespace kelto::cli::yara {

using framework::Command;

namespace {

errors::Error YaraList(Settings& settings, Command& cmd) {
  ASSIGN_OR_RETURN(bool as_json, cmd.GetBool("json"));
  ASSIGN_OR_RETURN(std::string environment_id, settings.GetEnvironmentID());
  ASSIGN_OR_RETURN(CallAuth auth, settings.AuthContext());
  // A page holds whole rule definitions: no receive limit.
  ASSIGN_OR_RETURN(std::shared_ptr<grpc::Channel> channel,
                   settings.PlinthworkConn(/*max_receive_message_size=*/-1));

  ASSIGN_OR_RETURN(output::Rows rows,
                   FetchAllRuleRows(auth, *channel, environment_id));
  if (as_json) {
    // The JSON text is complete before any of it is written, so a failed conversion prints
    // nothing.
    ASSIGN_OR_RETURN(std::string text, output::RowsToJSON(rows));
    cmd.Out() << text;
  } else {
    output::PrintTable(cmd.Out(), rows);
  }
  cmd.Out().flush();
  return errors::OK();
}

}  // namespace

errors::Result<output::Rows> FetchAllRuleRows(
    const CallAuth& auth, grpc::ChannelInterface& channel,
    const std::string& environment_id) {
  output::Rows rows;
  rows.fields = {{"RuleName", "Rule Name"},
                 {"Version", "Current Version"},
                 {"IsActive", "Is Active"}};
  RETURN_IF_ERROR(ForEachRulePage(
      auth, channel, environment_id, /*page_limit=*/0,
      [&rows](const RulePage& page) {
        for (const ::orrindale::api::Rule& rule : page.rules) {
          // Values stand in the order of `rows.fields`. A status other than STATUS_ACTIVE gives
          // false in the third column.
          rows.rows.push_back(
              {rule.rule_id().name(), int64_t{rule.rule_id().version()},
               rule.status() == ::orrindale::api::STATUS_ACTIVE});
        }
        return errors::OK();
      }));
  return rows;
}

std::unique_ptr<Command> NewListCmd(Settings& settings) {
  auto cmd = std::make_unique<Command>(
      "list", "Prints a table of each rule in the HEAD state");
  cmd->Flags().Bool("json", "", false, "if true, prints rules in json format");
  // `settings` is captured by reference and must outlive the command.
  cmd->set_run([&settings](Command& c, const std::vector<std::string>&) {
    return YaraList(settings, c);
  });
  return cmd;
}

}  // namespace kelto::cli::yara
