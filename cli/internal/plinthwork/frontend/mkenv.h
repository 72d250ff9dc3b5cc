// `kelto plinthwork mkenv <name>`: creates an environment.
#ifndef KELTO_CLI_INTERNAL_PLINTHWORK_FRONTEND_MKENV_H_
#define KELTO_CLI_INTERNAL_PLINTHWORK_FRONTEND_MKENV_H_

#include <memory>
#include <string>

#include "api/environment.pb.h"
#include "base/errors/error.h"
#include "cli/internal/framework/command.h"
#include "cli/internal/settings.h"
#include "plinthwork/frontend/api/environments.grpc.pb.h"

namespace kelto::cli::plinthwork {

// "environment must be set".
extern const errors::Error kErrEnvironmentRequired;

std::unique_ptr<framework::Command> NewMkEnvCmd(Settings& settings);

// Creates the environment `name`. Fails with kErrEnvironmentRequired for an
// empty name, without a call, or with "client.CreateEnvironment(%v) error:
// %v" with the request's text form and the call's error text.
errors::Result<orrindale::api::Environment> MkEnv(
    const CallAuth& auth, grpc::ChannelInterface& channel,
    const std::string& name);

}  // namespace kelto::cli::plinthwork

#endif  // KELTO_CLI_INTERNAL_PLINTHWORK_FRONTEND_MKENV_H_
