// `kelto auth logout`: empties the credentials file that sign-in wrote.
#ifndef KELTO_CLI_INTERNAL_AUTH_LOGOUT_H_
#define KELTO_CLI_INTERNAL_AUTH_LOGOUT_H_

#include <memory>

#include "cli/internal/framework/command.h"
#include "cli/internal/settings.h"

namespace kelto::cli::auth {

// The "logout" command: writes empty credentials, removes the file
// "auth_token" of the configuration directory (a missing file is fine) and
// prints "Logged out successfully". Fails with "failed to clear the stored
// credentials: %w" or "failed to remove %q: %v" when a stored token could
// be left behind. Values configured elsewhere (flags, environment, the
// configuration file) are not touched.
std::unique_ptr<framework::Command> NewLogoutCmd(Settings& settings);

}  // namespace kelto::cli::auth

#endif  // KELTO_CLI_INTERNAL_AUTH_LOGOUT_H_
