#include "cli/internal/auth/logout.h"

#include <cerrno>
#include <cstdio>
#include <vector>

#include "base/errors/os_error.h"
#include "base/text/strutils/quote.h"

namespace kelto::cli::auth {

using framework::Command;

namespace {

errors::Error AuthLogout(Settings& settings, Command& cmd) {
  // A failure here would leave the token on disk while the user believes
  // to be signed out, so it is reported.
  if (errors::Error err = settings.SetDefaultCredentials("", "", "");
      !err.ok()) {
    return errors::Errorf("failed to clear the stored credentials: {}",
                          errors::W(err));
  }
  std::string token_file = settings.DefaultConfigPath() + "/auth_token";
  if (std::remove(token_file.c_str()) != 0 && errno != ENOENT) {
    int e = errno;
    return errors::Errorf("failed to remove {}: {}",
                          strutils::Quote(token_file), errors::ErrnoText(e));
  }
  cmd.Out() << "Logged out successfully\n";
  cmd.Out().flush();
  return errors::OK();
}

}  // namespace

std::unique_ptr<Command> NewLogoutCmd(Settings& settings) {
  auto cmd =
      std::make_unique<Command>("logout", "Remove the stored auth token");
  cmd->set_run([&settings](Command& c, const std::vector<std::string>&) {
    return AuthLogout(settings, c);
  });
  return cmd;
}

}  // namespace kelto::cli::auth
