/*
 * Turns two positional arguments into one CreateFilter call and prints "done" once the server
 * accepts it. The run function asks PrepareIntakeClient for environment, credentials and client
 * first, so a missing setting ends the command before a request is built.
 */
#include "cli/internal/objects/filter/filter.h"

namespace kelto::objects::filter {

namespace core = ::orrindale::api;
using cli::framework::Command;

namespace {

errors::Error CreateFilter(cli::Settings& settings, Command& cmd,
                           const std::vector<std::string>& args) {
  ASSIGN_OR_RETURN(IntakeCall call, PrepareIntakeClient(settings));
  core::CreateFilterRequest request;
  request.mutable_env_id()->set_id(call.env_id);
  request.set_name(args[0]);
  request.set_filter(args[1]);
  auto context = call.auth.NewContext();
  RETURN_IF_ERROR(call.client->CreateFilter(*context, request));
  cmd.Out() << "done\n";
  cmd.Out().flush();
  return errors::OK();
}

}  // namespace

std::unique_ptr<Command> NewCreateCmd(cli::Settings& settings) {
  auto cmd = std::make_unique<Command>("create <name> <filtering expression>",
                                       "Create a new intake filter");
  // CreateFilter indexes `args[0]` and `args[1]` unchecked and relies on this count.
  cmd->set_args(cli::framework::ExactArgs(2));
  cmd->set_run([&settings](Command& c, const std::vector<std::string>& args) {
    return CreateFilter(settings, c, args);
  });
  return cmd;
}

}  // namespace kelto::objects::filter
