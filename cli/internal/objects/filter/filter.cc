/*
 * Builds the filter command group and the per-call state its subcommands share.
 * PrepareIntakeClient runs when a subcommand runs, not when NewCmd builds the tree, so building it
 * needs no environment or token.
 */
#include "cli/internal/objects/filter/filter.h"

namespace kelto::objects::filter {

using cli::framework::Command;

errors::Result<IntakeCall> PrepareIntakeClient(const cli::Settings& settings) {
  IntakeCall call;
  // Each step returns on error, so callers never get a half-filled call.
  ASSIGN_OR_RETURN(call.env_id, settings.GetEnvironmentID());
  ASSIGN_OR_RETURN(call.auth, settings.AuthContext());
  ASSIGN_OR_RETURN(std::shared_ptr<grpc::Channel> conn,
                   settings.GRPCIntakeConn());
  call.client =
      grpcintake::Client::New(settings.GRPCIntakeAddr(), std::move(conn));
  return call;
}

std::unique_ptr<Command> NewCmd(cli::Settings& settings) {
  auto cmd = std::make_unique<Command>(
      "filter", "Commands for interacting with object filtering during intake");
  cmd->AddCommand(NewListCmd(settings));
  cmd->AddCommand(NewCreateCmd(settings));
  cmd->AddCommand(NewDeleteCmd(settings));
  return cmd;
}

}  // namespace kelto::objects::filter
