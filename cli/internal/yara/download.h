// `kelto yara download`: writes each rule of the environment to
// "<name>.yara" in a target directory, holding its definition exactly as
// the server returns it.
//
// A rule name that is not a plain file name is refused, so a rule can never
// place a file outside the target directory. Each file is written to a
// temporary file created exclusively in the target directory and then
// moved to its name: an interrupted download leaves no half-written rule
// file. Without --force a file that exists at the name, or appears there
// meanwhile, is never replaced; with it, an existing file or symbolic link
// at the name is replaced, not written through.
#ifndef KELTO_CLI_INTERNAL_YARA_DOWNLOAD_H_
#define KELTO_CLI_INTERNAL_YARA_DOWNLOAD_H_

#include <iostream>
#include <memory>
#include <ostream>
#include <string>

#include "base/errors/error.h"
#include "cli/internal/framework/command.h"
#include "cli/internal/settings.h"

namespace kelto::cli::yara {

// The "download" command. Its `--target_directory` default is the working
// directory as read now; when that cannot be read, a notice goes to `warn`
// and the default is ".".
std::unique_ptr<framework::Command> NewDownloadCmd(
    Settings& settings, std::ostream& warn = std::cerr);

}  // namespace kelto::cli::yara

#endif  // KELTO_CLI_INTERNAL_YARA_DOWNLOAD_H_
