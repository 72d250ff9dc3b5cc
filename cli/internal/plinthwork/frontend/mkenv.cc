/*
 * Creates an environment from the single command argument and prints the server's reply in text
 * form. MkEnvCommand gets the credentials and connection and passes them to MkEnv, which builds
 * the request and makes the call. Each layer puts its own prefix before the error from below. The
 * configured environment ID is never read, so the command works before one is set.
 */
#include "cli/internal/plinthwork/frontend/mkenv.h"

#include <vector>

#include "api/text_form.h"
#include "rpc/call.h"

namespace kelto::cli::plinthwork {

namespace fe = ::orrindale::plinthwork::frontend::api;
using framework::Command;

const errors::Error kErrEnvironmentRequired =
    errors::New("environment must be set");

namespace {

errors::Error MkEnvCommand(Settings& settings, Command& cmd,
                           const std::vector<std::string>& args) {
  // Results are checked by hand in this function, as ASSIGN_OR_RETURN would pass the error on
  // without naming the step that failed.
  errors::Result<CallAuth> auth = settings.AuthContext();
  if (!auth.ok()) {
    return errors::Errorf("settings.AuthContext(ctx): {}", auth.error());
  }
  errors::Result<std::shared_ptr<grpc::Channel>> channel =
      settings.PlinthworkConn();
  if (!channel.ok()) {
    return errors::Errorf("settings.PlinthworkConn(): {}", channel.error());
  }
  errors::Result<orrindale::api::Environment> env =
      MkEnv(*auth, **channel, args[0]);
  if (!env.ok()) {
    // An empty name reads "failed to make environment: environment must be set"; a failed call
    // also carries MkEnv's "client.CreateEnvironment(...) error:" in the middle.
    return errors::Errorf("failed to make environment: {}", env.error());
  }
  cmd.Out() << "Created environment: " << api::TextForm(*env) << "\n";
  cmd.Out().flush();
  return errors::OK();
}

}  // namespace

errors::Result<orrindale::api::Environment> MkEnv(
    const CallAuth& auth, grpc::ChannelInterface& channel,
    const std::string& name) {
  if (name.empty()) return kErrEnvironmentRequired;
  orrindale::api::CreateEnvironmentRequest request;
  request.mutable_environment()->set_name(name);
  std::unique_ptr<rpc::CallContext> context = auth.NewContext();
  errors::Result<orrindale::api::Environment> env =
      rpc::Call(channel, KELTO_RPC_METHOD(fe::Environments, CreateEnvironment),
                *context, request);
  if (!env.ok()) {
    return errors::Errorf("client.CreateEnvironment({}) error: {}",
                          api::TextForm(request), env.error());
  }
  return env;
}

std::unique_ptr<Command> NewMkEnvCmd(Settings& settings) {
  auto cmd = std::make_unique<Command>("mkenv [environment_name]",
                                       "Creates a new environment.");
  cmd->set_args(framework::ExactArgs(1));
  // The captured settings must outlive the command.
  cmd->set_run([&settings](Command& c, const std::vector<std::string>& args) {
    return MkEnvCommand(settings, c, args);
  });
  return cmd;
}

}  // namespace kelto::cli::plinthwork
