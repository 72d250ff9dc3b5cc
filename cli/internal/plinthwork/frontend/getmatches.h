// `kelto plinthwork getmatches`: a table of each YARA rule of the
// environment with the objects that it matches.
#ifndef KELTO_CLI_INTERNAL_PLINTHWORK_FRONTEND_GETMATCHES_H_
#define KELTO_CLI_INTERNAL_PLINTHWORK_FRONTEND_GETMATCHES_H_

#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "api/object.pb.h"
#include "api/rule.pb.h"
#include "base/errors/error.h"
#include "cli/internal/framework/command.h"
#include "cli/internal/settings.h"
#include "plinthwork/frontend/api/query.grpc.pb.h"

namespace kelto::cli::plinthwork {

// The "getmatches" command; it prints on the process's standard output.
std::unique_ptr<framework::Command> NewGetMatchesCmd(Settings& settings);

// One rule name with the first listed rule of that name and every object
// that the queries for that name returned, in the order received.
struct NameRuleTuple {
  orrindale::api::Rule rule;
  std::vector<orrindale::api::Object> objects;
};

// Every rule of `environment_id` (all pages) by name, with the objects that
// match it (all pages of up to 1000). Paging of each list ends on an empty
// next page token or one that was already sent. The first failed call's
// error returns unchanged and nothing is kept.
errors::Result<std::map<std::string, NameRuleTuple>> GetMatches(
    const CallAuth& auth, const std::string& environment_id,
    grpc::ChannelInterface& channel);

// The work of the command, writing the table to `out`.
errors::Error GetMatchesCommand(const Settings& settings, std::ostream& out);

}  // namespace kelto::cli::plinthwork

#endif  // KELTO_CLI_INTERNAL_PLINTHWORK_FRONTEND_GETMATCHES_H_
