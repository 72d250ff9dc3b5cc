/*
 * Lists the caller's organizations with a single unpaged call and turns each one into a table row.
 * NewGetOrgsCmd passes OrgRows to PrintListing, which supplies the credentials and the connection,
 * calls it back and prints the rows it returns. Nothing here writes output itself, and no
 * environment ID is asked for.
 */
#include "cli/internal/plinthwork/frontend/getorgs.h"

#include <vector>

#include "api/enum_text.h"
#include "cli/internal/output/rows.h"
#include "cli/internal/plinthwork/frontend/listing.h"
#include "plinthwork/frontend/api/organizations.grpc.pb.h"
#include "rpc/call.h"

namespace kelto::cli::plinthwork {

namespace fe = ::orrindale::plinthwork::frontend::api;
using framework::Command;

namespace {

errors::Result<output::Rows> OrgRows(const CallAuth& auth,
                                     grpc::ChannelInterface& channel) {
  std::unique_ptr<rpc::CallContext> context = auth.NewContext();
  ASSIGN_OR_RETURN(
      fe::ListOrganizationsResponse reply,
      rpc::Call(channel, KELTO_RPC_METHOD(fe::Organizations, ListOrganizations),
                *context, fe::ListOrganizationsRequest()));

  output::Rows rows;
  // The cells pushed in the loop below pair with these nine fields by position alone, so a column
  // added, dropped or moved here needs the same change there.
  rows.fields = {{"Identifier", "ID"},
                 {"Name", "Name"},
                 {"Type", "Type"},
                 {"ParentId", "Parent_ID"},
                 {"Domains", "Domains"},
                 {"HasChildOrganizations", "Has_Child_Orgs"},
                 {"NewUserType", "New_User_Type"},
                 {"DefaultPublicEnv", "Default_Public_Env"},
                 {"DefaultPrivateEnv", "Default_Private_Env"}};
  for (const orrindale::api::Organization& org : reply.organizations()) {
    // Reading an unset submessage yields its empty default, so an organization without a parent or
    // default environments gets blank cells instead of failing.
    rows.rows.push_back(
        {org.identifier().id(), org.name(), api::EnumText(org.type()),
         org.parent_id().id(), GetOrgDomains(org.domains()),
         org.has_child_organizations(), api::EnumText(org.new_user_type()),
         org.default_public_environment_id().id(),
         org.default_private_environment_id().id()});
  }
  return rows;
}

}  // namespace

std::string GetOrgDomains(const google::protobuf::RepeatedPtrField<
                          orrindale::api::OrganizationDomain>& domains) {
  std::string joined;
  for (int i = 0; i < domains.size(); ++i) {
    // The comma goes before each domain but the first: "d1" and "d2" give "d1,d2", and an empty
    // list gives "".
    if (i > 0) joined += ",";
    joined += domains.Get(i).domain();
  }
  return joined;
}

std::unique_ptr<Command> NewGetOrgsCmd(Settings& settings) {
  auto cmd = std::make_unique<Command>(
      "getorgs",
      "Prints a table of the organizations that you are authorized to access");
  // The command keeps a reference to the settings, which must therefore outlive it.
  cmd->set_run([&settings](Command& c, const std::vector<std::string>&) {
    return PrintListing(settings, c.Out(), OrgRows);
  });
  return cmd;
}

}  // namespace kelto::cli::plinthwork
