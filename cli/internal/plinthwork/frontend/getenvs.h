// `kelto plinthwork getenvs`: a table of the environments that the caller
// may access, sorted by name.
#ifndef KELTO_CLI_INTERNAL_PLINTHWORK_FRONTEND_GETENVS_H_
#define KELTO_CLI_INTERNAL_PLINTHWORK_FRONTEND_GETENVS_H_

#include <memory>
#include <string>
#include <vector>

#include "api/environment.pb.h"
#include "base/errors/error.h"
#include "cli/internal/framework/command.h"
#include "cli/internal/settings.h"
#include "plinthwork/frontend/api/environments.grpc.pb.h"

namespace kelto::cli::plinthwork {

std::unique_ptr<framework::Command> NewGetEnvsCmd(Settings& settings);

// The environments named by `environment_ids` (all the caller may access
// when none), sorted by name; the call's error unchanged.
errors::Result<std::vector<orrindale::api::Environment>> GetEnvs(
    const CallAuth& auth, grpc::ChannelInterface& channel,
    const std::vector<std::string>& environment_ids);

// `seconds` since the epoch as "05 Mar 24 14:07 +0000" (UTC).
std::string ShortTimeText(int64_t seconds);

}  // namespace kelto::cli::plinthwork

#endif  // KELTO_CLI_INTERNAL_PLINTHWORK_FRONTEND_GETENVS_H_
