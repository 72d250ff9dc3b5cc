/*
 * Removes one filter, named by the only argument, from the configured environment and prints
 * "done" after the call succeeds. An error from PrepareIntakeClient or from the server is returned
 * instead, and then nothing is printed here.
 */
#include "cli/internal/objects/filter/filter.h"

namespace kelto::objects::filter {

namespace core = ::orrindale::api;
using cli::framework::Command;

namespace {

errors::Error DeleteFilter(cli::Settings& settings, Command& cmd,
                           const std::vector<std::string>& args) {
  ASSIGN_OR_RETURN(IntakeCall call, PrepareIntakeClient(settings));
  core::DeleteFilterRequest request;
  request.mutable_env_id()->set_id(call.env_id);
  request.set_name(args[0]);
  auto context = call.auth.NewContext();
  RETURN_IF_ERROR(call.client->DeleteFilter(*context, request));
  cmd.Out() << "done\n";
  cmd.Out().flush();
  return errors::OK();
}

}  // namespace

std::unique_ptr<Command> NewDeleteCmd(cli::Settings& settings) {
  auto cmd = std::make_unique<Command>("delete <name>",
                                       "Delete a specific intake filter");
  cmd->set_args(cli::framework::ExactArgs(1));
  // The lambda keeps a reference to `settings`, which must therefore outlive the returned command.
  cmd->set_run([&settings](Command& c, const std::vector<std::string>& args) {
    return DeleteFilter(settings, c, args);
  });
  return cmd;
}

}  // namespace kelto::objects::filter
