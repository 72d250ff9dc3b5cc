// `kelto auth login`: names the page where the signed-in user generates an
// auth token, reads the pasted token, stores it in the credentials file and
// completes the file with the user and organization the token belongs to.
#ifndef KELTO_CLI_INTERNAL_AUTH_LOGIN_H_
#define KELTO_CLI_INTERNAL_AUTH_LOGIN_H_

#include <istream>
#include <memory>
#include <string>

#include "cli/internal/framework/command.h"
#include "cli/internal/settings.h"

namespace kelto::cli::auth {

// The "login" command. Fails with "auth token cannot be empty" when nothing
// was pasted (the stored credentials stay as they were), "failed to save
// auth token: %w", the settings' missing-token error, "failed to get user
// data: %w", or the error of saving the credentials.
std::unique_ptr<framework::Command> NewLoginCmd(Settings& settings);

// One word from `in`: blanks before it are skipped, but a line end met
// before any word ends the read; the word runs up to the next white space.
// Empty when no word comes (an empty line, the end of the input, a read
// error).
std::string ReadWord(std::istream& in);

}  // namespace kelto::cli::auth

#endif  // KELTO_CLI_INTERNAL_AUTH_LOGIN_H_
