/*
 * Deletes one version of a YARA rule: the command's callback runs YaraDelete, which collects the
 * environment, flags, credentials and channel and passes them to DeleteRule, the function that
 * makes the single RPC. DeleteRule reads no flags or settings, so it works with values from
 * another caller too. The callback holds a reference to the settings, which must outlive the
 * command.
 */
#include "cli/internal/yara/delete.h"

#include <google/protobuf/empty.pb.h>

#include <vector>

#include "base/text/strutils/quote.h"
#include "base/text/strutils/terminal.h"
#include "rpc/call.h"

namespace kelto::cli::yara {

namespace fe = ::orrindale::plinthwork::frontend::api;
using framework::Command;

namespace {

errors::Error YaraDelete(Settings& settings, Command& cmd) {
  // The environment is resolved first, so its absence is reported before a missing token. Neither
  // the name nor the version is checked here: left out, they go to the service as empty text and
  // 0.
  ASSIGN_OR_RETURN(std::string environment_id, settings.GetEnvironmentID());
  ASSIGN_OR_RETURN(std::string rule_name, cmd.GetString("rule_name"));
  ASSIGN_OR_RETURN(int64_t version, cmd.GetInt64("rule_version"));
  ASSIGN_OR_RETURN(CallAuth auth, settings.AuthContext());
  ASSIGN_OR_RETURN(std::shared_ptr<grpc::Channel> channel,
                   settings.PlinthworkConn());
  RETURN_IF_ERROR(
      DeleteRule(auth, *channel, environment_id, rule_name, version));
  cmd.Out() << "Successfully deleted rule " << strutils::Quote(rule_name)
            << " from environment " << environment_id << " at version #"
            << version << "\n";
  cmd.Out().flush();
  return errors::OK();
}

}  // namespace

errors::Error DeleteRule(const CallAuth& auth, grpc::ChannelInterface& channel,
                         const std::string& environment_id,
                         const std::string& rule_name, int64_t version) {
  fe::DeleteRuleRequest request;
  request.set_rule_name(rule_name);
  // The service still reads the environment from its deprecated text field.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  request.set_environment_id(environment_id);
#pragma GCC diagnostic pop
  request.set_delete_version(version);
  std::unique_ptr<rpc::CallContext> context = auth.NewContext();
  // The reply carries nothing to use, so only the error part of the result is returned.
  return rpc::Call(channel, KELTO_RPC_METHOD(fe::Rules, DeleteRule), *context,
                   request)
      .error();
}

std::unique_ptr<Command> NewDeleteCmd(Settings& settings) {
  auto cmd = std::make_unique<Command>(
      "delete", "Deletes a yara rule from an environment");
  cmd->Flags().String("rule_name", "", "", "the name of the rule to delete");
  cmd->Flags().Int64("rule_version", "", 0,
                     "what version of a rule to delete (it must be at HEAD)");
  // The command reports its own failure as "Error: %v", without usage, and
  // the program then exits with status 1 so that scripts see the failure.
  cmd->set_run([&settings](Command& c, const std::vector<std::string>&) {
    errors::Error err = YaraDelete(settings, c);
    if (!err.ok()) {
      // The message may hold text from the server, so it is made terminal-safe before printing.
      c.Err() << "Error: " << strutils::TerminalSafe(err.Message()) << "\n";
      c.Err().flush();
      return framework::Reported(err);
    }
    return err;
  });
  return cmd;
}

}  // namespace kelto::cli::yara
