/*
 * Implements `tags delete`: the run callback hands control to TagDelete, which checks the name,
 * obtains credentials and a channel, sends one DeleteTag request and prints the result.
 * ReportFailure then turns an error into the command's outcome. The callback keeps a reference to
 * the settings, so they must outlive the command.
 */
#include "cli/internal/tag/delete.h"

#include <google/protobuf/empty.pb.h>

#include <vector>

#include "cli/internal/tag/report.h"
#include "cli/internal/tag/tag_flags.h"
#include "plinthwork/frontend/api/tags.grpc.pb.h"
#include "rpc/call.h"

namespace kelto::cli::tag {

namespace fe = ::orrindale::plinthwork::frontend::api;
using framework::Command;

namespace {

errors::Error TagDelete(Settings& settings, Command& cmd) {
  ASSIGN_OR_RETURN(std::string name, cmd.GetString("name"));
  // Checked before the credentials and the connection, so a missing name is reported even without
  // a token.
  if (name.empty()) return errors::New("name cannot be empty");
  ASSIGN_OR_RETURN(CallAuth auth, settings.AuthContext());
  ASSIGN_OR_RETURN(std::shared_ptr<grpc::Channel> channel,
                   settings.PlinthworkConn());

  fe::DeleteTagRequest request;
  request.set_name(name);
  std::unique_ptr<rpc::CallContext> context = auth.NewContext();
  RETURN_IF_ERROR(rpc::Call(*channel, KELTO_RPC_METHOD(fe::Tags, DeleteTag),
                            *context, request));
  cmd.Out() << "Successfully deleted tag " << name << "\n";
  cmd.Out().flush();
  return errors::OK();
}

}  // namespace

std::unique_ptr<Command> NewDeleteCmd(Settings& settings) {
  auto cmd = std::make_unique<Command>(
      "delete", "Deletes a tag from a particular entity");
  WithTagFlags(*cmd);
  cmd->set_run([&settings](Command& c, const std::vector<std::string>&) {
    return ReportFailure(c, TagDelete(settings, c));
  });
  return cmd;
}

}  // namespace kelto::cli::tag
