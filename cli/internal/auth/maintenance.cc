#include "cli/internal/auth/maintenance.h"

#include <iostream>

#include "base/text/strutils/terminal.h"
#include "plinthwork/frontend/api/auth.grpc.pb.h"
#include "rpc/call.h"

namespace kelto::cli::auth {

namespace fe = ::orrindale::plinthwork::frontend::api;
using framework::Command;

errors::Error AuthMaintenance(const Settings& settings, std::ostream& out) {
  ASSIGN_OR_RETURN(std::string environment_id, settings.GetEnvironmentID());
  // Maintenance tokens come from the web application's host, the frontend
  // address without "api.".
  ASSIGN_OR_RETURN(std::shared_ptr<grpc::Channel> channel,
                   settings.Conn(settings.PlinthworkFrontendAddr()));
  ASSIGN_OR_RETURN(CallAuth auth, settings.AuthContext());

  fe::GenerateMaintenanceTokenRequest request;
  request.mutable_environment_id()->set_id(environment_id);
  std::unique_ptr<rpc::CallContext> context = auth.NewContext();
  ASSIGN_OR_RETURN(
      fe::GenerateMaintenanceTokenResponse reply,
      rpc::Call(*channel, KELTO_RPC_METHOD(fe::Auth, GenerateMaintenanceToken),
                *context, request));
  // Printing the token is the command's purpose; it is written nowhere else.
  // A real token is plain text, which TerminalSafe leaves as it is.
  out << strutils::TerminalSafe(reply.token()) << "\n";
  out.flush();
  return errors::OK();
}

std::unique_ptr<Command> NewMaintenanceCmd(Settings& settings) {
  auto cmd = std::make_unique<Command>(
      "maintenance",
      "Generate a mainenance token for the provided environment");
  cmd->set_run([&settings](Command&, const std::vector<std::string>&) {
    return AuthMaintenance(settings, std::cout);
  });
  return cmd;
}

}  // namespace kelto::cli::auth
