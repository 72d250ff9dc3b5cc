/*
 * Builds the root command with its completion and version subcommands, and looks after the process
 * state around it: the standard descriptors, the flushing of output and the program path. New
 * creates the tree, and AttachSettings ties flags and the configuration file to it, which must
 * happen before the command line is parsed. ReserveStandardDescriptors belongs before other files
 * are opened, FlushStandardStreams after the last output.
 */
#include "cli/internal/root.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <ostream>

#include "base/version/version.h"
#include "cli/internal/framework/completion.h"

#ifndef KELTO_WEB_URL
// Must be a string literal, because AddVersionCmd joins it to its neighbours at compile time. It
// becomes part of a format string there, so a brace in it would be read as a field.
#define KELTO_WEB_URL "https://app.kelto.example"
#endif
#ifndef KELTO_SUPPORT_CONTACT
#define KELTO_SUPPORT_CONTACT "support@kelto.example"
#endif

namespace kelto::cli {
namespace {

// Allocated once and never freed, so the path stays usable while other static objects are
// destroyed. It is "kelto" until SetProgramPath replaces it.
std::string& ProgramPathStorage() {
  static std::string* path = new std::string("kelto");
  return *path;
}

// Flushes `os` and the C stream `file` beneath it; fails when either has
// failed to write, now or before. (The system's reason is mostly gone by
// now: commands flush as they go, so the failing write was an earlier one.)
errors::Error FlushStream(std::ostream& os, std::FILE* file, const char* name) {
  // The C++ stream goes first, since its flush may hand bytes to the C stream, which is flushed
  // next.
  os.flush();
  bool failed = os.fail();
  if (std::fflush(file) != 0 || std::ferror(file) != 0) failed = true;
  if (failed) return errors::Errorf("could not write {}", name);
  return errors::OK();
}

}  // namespace

// Fills closed descriptors among 0, 1 and 2 so that a file opened later cannot land there and
// receive the program's output. If 1 is closed at the start, 0 is skipped and open() returns 1.
// Being read-only, that descriptor makes writes fail instead of losing them silently.
void ReserveStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open() takes the lowest free number, which is `fd`: the ones below it
    // are open by now.
    int got = open("/dev/null", O_RDONLY);
    // An unexpected number is closed again so it does not leak; a failed open, -1, needs no
    // closing.
    if (got != fd && got >= 0) close(got);
  }
}

errors::Error FlushStandardStreams() {
  errors::Error out = FlushStream(std::cout, stdout, "standard output");
  errors::Error err = FlushStream(std::cerr, stderr, "standard error");
  // Both streams have been flushed by now; if both failed, standard output is the one reported.
  return out.ok() ? err : out;
}

void SetProgramPath(std::string path) {
  ProgramPathStorage() = std::move(path);
}

const std::string& ProgramPath() { return ProgramPathStorage(); }

void AttachSettings(framework::Command& root, Settings& settings) {
  settings.AddFlags(root.PersistentFlags());
  // The configuration file is loaded once flags are parsed, so their values are known by then. The
  // closure refers to `settings`, which must outlive `root`.
  root.set_on_flags_parsed(
      [&settings](framework::Command&) { settings.LoadConfigFile(); });
}

std::unique_ptr<framework::Command> New(
    const std::string& name, const std::string& short_help,
    std::vector<std::unique_ptr<framework::Command>> extra_commands) {
  auto root = std::make_unique<framework::Command>(name, short_help);
  root->set_run([](framework::Command& cmd, const std::vector<std::string>&) {
    return cmd.Usage();
  });
  // Each command is moved into the root, leaving null pointers in the vector. The built-in ones
  // follow the extra ones.
  for (auto& cmd : extra_commands) root->AddCommand(std::move(cmd));
  AddCompletionCmd(*root);
  AddVersionCmd(*root);
  return root;
}

void AddCompletionCmd(framework::Command& root) {
  auto cmd = std::make_unique<framework::Command>(
      "completion", "Generates bash completion scripts");
  // The help text is fixed here, while the script itself is generated at run time from the whole
  // tree, including commands added later.
  const std::string use = root.use();
  cmd->set_long_help(fmt::format(
      "If you're installing from the .deb you do not need to do this, "
      "autocomplete\n"
      "should just work. If it doesn't, please contact {0}.\n"
      "\n"
      "To load completion run\n"
      "\n"
      ". <({1} completion)\n"
      "\n"
      "To configure your bash shell to load completions for each session add "
      "to your bashrc\n"
      "\n"
      "# ~/.bashrc or ~/.profile\n"
      ". <({1} completion)",
      KELTO_SUPPORT_CONTACT, use));
  cmd->set_run([](framework::Command& c, const std::vector<std::string>&) {
    framework::Command& top = c.Root();
    top.Out() << framework::BashCompletionScript(top);
    top.Out().flush();
    return errors::OK();
  });
  root.AddCommand(std::move(cmd));
}

void AddVersionCmd(framework::Command& root) {
  auto cmd = std::make_unique<framework::Command>(
      "version", "Prints out version information");
  cmd->set_long_help("Prints out version information");
  cmd->set_run([](framework::Command& c, const std::vector<std::string>&) {
    // Goes to standard error, so standard output stays empty. The path is read when the command
    // runs, so SetProgramPath may be called after the tree is built.
    c.Err() << fmt::format(
        "\n{} is a command line tool for interacting with " KELTO_WEB_URL
        ".\n\nVersion: {}",
        ProgramPath(), version::Version());
    c.Err().flush();
    return errors::OK();
  });
  root.AddCommand(std::move(cmd));
}

}  // namespace kelto::cli
