/*
 * Builds the `create` command, whose run reads a tag from the flags, sends it in a single call and
 * prints the tag that comes back. The flags are read before credentials and connection, so a bad
 * tag fails first. The first error ends the run and goes to ReportFailure, with no success message
 * printed.
 */
#include "cli/internal/tag/create.h"

#include <vector>

#include "api/text_form.h"
#include "cli/internal/tag/report.h"
#include "cli/internal/tag/tag_flags.h"
#include "plinthwork/frontend/api/tags.grpc.pb.h"
#include "rpc/call.h"

namespace kelto::cli::tag {

namespace fe = ::orrindale::plinthwork::frontend::api;
using framework::Command;

namespace {

errors::Error TagCreate(Settings& settings, Command& cmd) {
  ASSIGN_OR_RETURN(orrindale::api::Tag tag, TagFromFlags(settings, cmd));
  ASSIGN_OR_RETURN(CallAuth auth, settings.AuthContext());
  ASSIGN_OR_RETURN(std::shared_ptr<grpc::Channel> channel,
                   settings.PlinthworkConn());

  fe::CreateTagRequest request;
  *request.mutable_tag() = std::move(tag);
  std::unique_ptr<rpc::CallContext> context = auth.NewContext();
  ASSIGN_OR_RETURN(orrindale::api::Tag created,
                   rpc::Call(*channel, KELTO_RPC_METHOD(fe::Tags, CreateTag),
                             *context, request));
  cmd.Out() << "Successfully created tag " << api::TextForm(created) << "\n";
  cmd.Out().flush();
  return errors::OK();
}

}  // namespace

std::unique_ptr<Command> NewCreateCmd(Settings& settings) {
  auto cmd = std::make_unique<Command>("create",
                                       "Creates a tag on a particular entity");
  WithTagFlags(*cmd);
  // Holds a reference, so `settings` must outlive the command; it is used when the command runs,
  // not here.
  cmd->set_run([&settings](Command& c, const std::vector<std::string>&) {
    return ReportFailure(c, TagCreate(settings, c));
  });
  return cmd;
}

}  // namespace kelto::cli::tag
