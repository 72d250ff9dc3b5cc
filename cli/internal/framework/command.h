// A small command framework: a tree of commands with use lines, help texts,
// argument rules, run actions, local and persistent flags, usage and help
// output, and the error reporting of the whole program.
//
// Building a command:
//   auto cmd = std::make_unique<Command>("download", "Download yara rules");
//   cmd->set_args(NoArgs());
//   cmd->Flags().String("target_directory", "t", cwd, "...").MarkDirname();
//   cmd->set_run([&settings](Command& c, const std::vector<std::string>& a) {
//     return Download(settings, c, a);
//   });
//   group->AddCommand(std::move(cmd));
//
// A command without a run action prints its usage on its error stream and
// succeeds, which is what every group does when run bare. Every command
// gets "-h/--help"; the root gets a "help" command. Children are listed
// sorted by name.
//
// `Execute` on the root parses a command line, runs one command and reports
// a failure the way users of the program see it:
//   - a flag error or a failing run action: "Error: <text>" and the
//     command's usage, then an empty line, on the error stream;
//   - a word at the root or at a group that names none of its commands:
//     "Error: unknown command "x" for "kelto auth"" and "Run 'kelto auth
//     --help' for usage." without usage.
// Both reports of an unknown word (this one, and NoArgs's at a command
// with sub-commands) name, after the error line, the sub-commands the user
// may have meant: those at most two edits away from the word or starting
// with it, letter case aside, under "Did you mean this?", one a line
// indented by a tab, between empty lines.
// It returns the error so that the caller can choose the exit status.
#ifndef KELTO_CLI_INTERNAL_FRAMEWORK_COMMAND_H_
#define KELTO_CLI_INTERNAL_FRAMEWORK_COMMAND_H_

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"
#include "cli/internal/framework/flag.h"

namespace kelto::cli::framework {

class Command;

// The error of a command that has already told the user about its failure
// in its own words: the framework prints nothing more for it and the entry
// point only turns it into a failing exit status.
class ReportedError : public errors::ErrorObject {
 public:
  explicit ReportedError(errors::Error cause) : cause_(std::move(cause)) {}
  std::string Message() const override { return cause_.Message(); }
  std::vector<errors::Error> Unwrapped() const override { return {cause_}; }

 private:
  errors::Error cause_;
};

// Wraps `cause` (already printed by the command) as a `ReportedError`.
errors::Error Reported(errors::Error cause);
// Whether `err` is, or wraps, a `ReportedError`.
bool IsReported(const errors::Error& err);

// The body of a command: gets the command (for flags and streams) and the
// positional arguments; returns an error or nothing.
using RunFunc = std::function<errors::Error(
    Command& cmd, const std::vector<std::string>& args)>;

// Runs once the command line is parsed, before the chosen command runs;
// gets the chosen command.
using PreRunFunc = std::function<void(Command& cmd)>;

// Checks the positional arguments before the command runs.
using ArgsRule = std::function<errors::Error(
    const Command& cmd, const std::vector<std::string>& args)>;

// No positional argument: `unknown command "x" for "<path>"`.
ArgsRule NoArgs();
// Exactly n: "accepts %d arg(s), received %d".
ArgsRule ExactArgs(int n);
// Between min and max: "accepts between %d and %d arg(s), received %d".
ArgsRule RangeArgs(int min, int max);
// At least n: "requires at least %d arg(s), only received %d".
ArgsRule MinimumNArgs(int n);
// At most n: "accepts at most %d arg(s), received %d".
ArgsRule MaximumNArgs(int n);

class Command {
 public:
  // `use` is the name, optionally followed by an argument synopsis
  // ("onboard <ASSET NAME>").
  Command(std::string use, std::string short_help);
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  const std::string& use() const { return use_; }
  const std::string& short_help() const { return short_; }
  const std::string& long_help() const { return long_; }
  void set_long_help(std::string text) { long_ = std::move(text); }
  // Without a rule, a command with sub-commands refuses a word that names
  // none of them; every other command accepts any arguments.
  void set_args(ArgsRule rule) { args_ = std::move(rule); }
  void set_run(RunFunc run) { run_ = std::move(run); }
  // A hook for this command and every command below it, run after their
  // flags are parsed and the flags-parsed hooks have run, before anything
  // else (help, argument checks, the run action); the nearest command's
  // hook on the way to the root counts.
  // Not run when parsing fails.
  void set_persistent_pre_run(PreRunFunc hook) {
    persistent_pre_run_ = std::move(hook);
  }
  // A hook for this command and every command below it, run once their
  // flags are parsed, before the persistent pre-run hook. Unlike that hook,
  // every one on the way from the root runs, root first, so that what the
  // whole program sets up from its flags (the settings) cannot be switched
  // off by a group's own hook. Not run when parsing fails.
  void set_on_flags_parsed(PreRunFunc hook) {
    on_flags_parsed_ = std::move(hook);
  }
  bool has_run() const { return static_cast<bool>(run_); }

  // Adds a child and returns it. Children keep the order of adding; usage
  // texts list them sorted by name.
  Command& AddCommand(std::unique_ptr<Command> child);
  const std::vector<std::unique_ptr<Command>>& children() const {
    return children_;
  }
  std::vector<Command*> SortedChildren() const;
  // The child whose name is `name`, or nullptr.
  Command* FindChild(std::string_view name) const;
  Command* parent() const { return parent_; }
  Command& Root();

  // The first word of the use line.
  std::string Name() const;
  // The names from the root down to this command, joined by blanks.
  std::string CommandPath() const;
  // The parent's path, the use line and " [flags]".
  std::string UseLine() const;

  // Flags of this command only, and flags inherited by every command below.
  FlagSet& Flags() { return flags_; }
  const FlagSet& Flags() const { return flags_; }
  FlagSet& PersistentFlags() { return persistent_; }
  const FlagSet& PersistentFlags() const { return persistent_; }
  // The flag of that name this command sees: its own, then the persistent
  // flags of itself and its ancestors, nearest first; or nullptr.
  Flag* LookupFlag(std::string_view name) const;
  Flag* LookupShortFlag(std::string_view shorthand) const;
  // Typed reads of a flag this command sees; errors as in FlagSet.
  errors::Result<std::string> GetString(std::string_view name) const;
  errors::Result<bool> GetBool(std::string_view name) const;
  errors::Result<int64_t> GetInt(std::string_view name) const;
  errors::Result<int64_t> GetInt64(std::string_view name) const;
  errors::Result<std::chrono::nanoseconds> GetDuration(
      std::string_view name) const;
  // Flags shown under "Flags:" (own and own persistent) and under "Global
  // Flags:" (persistent flags of ancestors), each sorted by name.
  std::vector<const Flag*> LocalFlags() const;
  std::vector<const Flag*> InheritedFlags() const;

  // The streams: set on a command or inherited from its parent; standard
  // output, standard error and standard input by default.
  void SetOut(std::ostream* out) { out_ = out; }
  void SetErr(std::ostream* err) { err_ = err; }
  void SetIn(std::istream* in) { in_ = in; }
  std::ostream& Out() const;
  std::ostream& Err() const;
  std::istream& In() const;

  // The usage text (ends with a newline).
  std::string UsageString();
  // Writes the usage text to the error stream; fails when writing fails.
  errors::Error Usage();
  // The help text: the long help (or the short one), an empty line and the
  // usage. `Help` writes it to the output stream.
  std::string HelpString();
  void Help();

  // Parses `args` (the words after the program name), runs the chosen
  // command and reports failures as described above. Call on the root.
  errors::Error Execute(const std::vector<std::string>& args);

  // Adds "-h/--help" to every command and the "help" command to the root,
  // unless present; Execute does this first. Completion scripts and usage
  // texts made before Execute call it themselves.
  void InitDefaults();

 private:
  struct Found {
    Command* cmd;
    std::vector<std::string> args;
    errors::Error err;
  };
  Found Find(std::vector<std::string> args);
  errors::Error Run(const std::vector<std::string>& args);
  errors::Error ParseFlags(const std::vector<std::string>& args,
                           std::vector<std::string>& positional);
  errors::Error CheckRequiredFlags() const;
  bool TakesValue(std::string_view word) const;

  std::string use_;
  std::string short_;
  std::string long_;
  ArgsRule args_;
  RunFunc run_;
  PreRunFunc persistent_pre_run_;
  PreRunFunc on_flags_parsed_;
  FlagSet flags_;
  FlagSet persistent_;
  std::vector<std::unique_ptr<Command>> children_;
  Command* parent_ = nullptr;
  std::ostream* out_ = nullptr;
  std::ostream* err_ = nullptr;
  std::istream* in_ = nullptr;
};

}  // namespace kelto::cli::framework

#endif  // KELTO_CLI_INTERNAL_FRAMEWORK_COMMAND_H_
