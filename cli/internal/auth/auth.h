// The `auth` command group: signing in with a token pasted from the web
// application, signing out, and issuing maintenance tokens.
#ifndef KELTO_CLI_INTERNAL_AUTH_AUTH_H_
#define KELTO_CLI_INTERNAL_AUTH_AUTH_H_

#include <memory>

#include "cli/internal/framework/command.h"
#include "cli/internal/settings.h"

namespace kelto::cli::auth {

// The "auth" group with login, logout and maintenance, in that order. Run
// bare it prints its usage and succeeds.
std::unique_ptr<framework::Command> NewCmd(Settings& settings);

}  // namespace kelto::cli::auth

#endif  // KELTO_CLI_INTERNAL_AUTH_AUTH_H_
