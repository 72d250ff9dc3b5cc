// The root command `kelto` with its completion and version commands, and
// the settings' place in the command tree.
#ifndef KELTO_CLI_INTERNAL_ROOT_H_
#define KELTO_CLI_INTERNAL_ROOT_H_

#include <memory>
#include <string>
#include <vector>

#include "cli/internal/framework/command.h"
#include "cli/internal/settings.h"

namespace kelto::cli {

// Records the program path exactly as the process was invoked (argv[0]);
// the version text shows it. Call from main before building the tree.
void SetProgramPath(std::string path);
const std::string& ProgramPath();

// The root command: use line `name`, short help `short_help`, a run action
// that prints the usage; `extra_commands` become its children in the order
// given, then the completion and the version commands. Registers no flags.
std::unique_ptr<framework::Command> New(
    const std::string& name, const std::string& short_help,
    std::vector<std::unique_ptr<framework::Command>> extra_commands);

// Registers the settings' persistent flags on `root` and reads the
// configuration file once the command line's flags are parsed, before any
// command's own hook, so that --config_file chooses the file and no group
// can skip it. `settings` must outlive `root`.
void AttachSettings(framework::Command& root, Settings& settings);

// Gives each of the standard descriptors 0, 1 and 2 that the process was
// started without a stand-in that can be neither read to any effect nor
// written ("/dev/null" opened for reading). Otherwise the next file the
// program opens takes that number, and output meant for the terminal lands
// in a download, a credentials file or a temporary file. Writes to a
// stand-in fail, so FlushStandardStreams still reports the lost output.
// Call first in main, before anything opens a descriptor.
void ReserveStandardDescriptors();

// Flushes standard output and standard error (the C++ streams and the C
// streams beneath them) and fails when anything written to either could
// not be written, naming the stream.
// The entry point calls it before it exits, so that output lost to a full
// disk or a closed descriptor does not pass for success.
errors::Error FlushStandardStreams();

// Adds "completion", which writes the bash completion script of the whole
// tree to the root's output stream.
void AddCompletionCmd(framework::Command& root);
// Adds "version", which writes the version text to its error stream.
void AddVersionCmd(framework::Command& root);

}  // namespace kelto::cli

#endif  // KELTO_CLI_INTERNAL_ROOT_H_
