// `kelto objects filter`: lists, creates and deletes the intake filters of
// an environment through the intake server's gRPC service.
#ifndef KELTO_CLI_INTERNAL_OBJECTS_FILTER_FILTER_H_
#define KELTO_CLI_INTERNAL_OBJECTS_FILTER_FILTER_H_

#include <memory>
#include <string>

#include "base/errors/error.h"
#include "cli/internal/framework/command.h"
#include "cli/internal/settings.h"
#include "intake/grpcintake/client/client.h"

namespace kelto::objects::filter {

// The "filter" group with list, create and delete.
std::unique_ptr<cli::framework::Command> NewCmd(cli::Settings& settings);

std::unique_ptr<cli::framework::Command> NewListCmd(cli::Settings& settings);
std::unique_ptr<cli::framework::Command> NewCreateCmd(cli::Settings& settings);
std::unique_ptr<cli::framework::Command> NewDeleteCmd(cli::Settings& settings);

// What every filter command needs: the environment, the caller's
// credentials and a client on the intake server's gRPC address.
struct IntakeCall {
  std::string env_id;
  cli::CallAuth auth;
  std::unique_ptr<grpcintake::Client> client;
};

// Fails, in this order, with the missing environment setting, the missing
// auth token or the connection's error, each unchanged; nothing is dialled
// before the environment and the token are known.
errors::Result<IntakeCall> PrepareIntakeClient(const cli::Settings& settings);

}  // namespace kelto::objects::filter

#endif  // KELTO_CLI_INTERNAL_OBJECTS_FILTER_FILTER_H_
