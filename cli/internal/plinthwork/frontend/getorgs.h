// `kelto plinthwork getorgs`: a table of the organizations that the caller
// may access.
#ifndef KELTO_CLI_INTERNAL_PLINTHWORK_FRONTEND_GETORGS_H_
#define KELTO_CLI_INTERNAL_PLINTHWORK_FRONTEND_GETORGS_H_

#include <google/protobuf/repeated_ptr_field.h>

#include <memory>
#include <string>

#include "api/organization.pb.h"
#include "cli/internal/framework/command.h"
#include "cli/internal/settings.h"

namespace kelto::cli::plinthwork {

std::unique_ptr<framework::Command> NewGetOrgsCmd(Settings& settings);

// The domain texts joined with "," and no blank.
std::string GetOrgDomains(const google::protobuf::RepeatedPtrField<
                          orrindale::api::OrganizationDomain>& domains);

}  // namespace kelto::cli::plinthwork

#endif  // KELTO_CLI_INTERNAL_PLINTHWORK_FRONTEND_GETORGS_H_
