/*
 * Turns a list of words into one command run. Execute fills in the help defaults, Find walks down
 * the tree by name and removes the names it matched, and Run parses the flags left over, calls the
 * hooks and then the action. Find needs to know which flags swallow the next word before anything
 * is parsed, so TakesValue has to agree with ParseFlags. Parents own their children, and the
 * parent_ link set by AddCommand is what paths, inherited flags and streams are resolved through.
 * Failures travel back as error values whose concrete type tells Execute whether to add
 * suggestions or print nothing.
 */
#include "cli/internal/framework/command.h"

#include <fmt/format.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <set>
#include <utility>

#include "base/text/strutils/fold.h"
#include "base/text/strutils/quote.h"
#include "base/text/strutils/terminal.h"

namespace kelto::cli::framework {
namespace {

// Usage texts pad command names to at least this width.
constexpr size_t kMinNamePadding = 11;

std::string TrimRight(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' ||
                        s.back() == '\t' || s.back() == '\r')) {
    s.pop_back();
  }
  return s;
}

// substr clamps the length, so an `s` shorter than the prefix compares unequal instead of
// throwing. An empty prefix matches everything.
bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// A short flag letter as error messages show it: 'x'.
std::string QuoteLetter(char c) { return fmt::format("'{}'", c); }

// A word given to a command that names none of its sub-commands. It keeps
// the word so that the report can suggest the names close to it.
class UnknownCommandError : public errors::ErrorObject {
 public:
  UnknownCommandError(std::string word, const std::string& path)
      : word_(std::move(word)),
        message_(fmt::format("unknown command {} for {}",
                             strutils::Quote(word_), strutils::Quote(path))) {}
  std::string Message() const override { return message_; }
  const std::string& word() const { return word_; }

 private:
  // Has to stay declared before message_: members are initialised in declaration order, and
  // message_ is formatted from word_ after the parameter was moved from.
  std::string word_;
  std::string message_;
};

// The error keeps its concrete type behind the pointer, which is how SuggestionsFor gets the word
// back.
errors::Error UnknownCommand(const Command& cmd, std::string word) {
  return errors::Error(std::make_shared<UnknownCommandError>(
      std::move(word), cmd.CommandPath()));
}

// The Levenshtein distance between `a` and `b`: the fewest insertions,
// deletions and substitutions of single bytes that turn one into the other.
size_t EditDistance(std::string_view a, std::string_view b) {
  // One row of the distance table is enough. After round i, row[j] is the distance between the
  // first i bytes of `a` and the first j bytes of `b`; at the start that is j insertions.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    // Holds the previous row's value one column to the left, which the loop below has already
    // overwritten by the time it is needed.
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t above = row[j];
      // Here row[j] is still the previous row (a deletion), row[j - 1] is already the current one
      // (an insertion), and the diagonal is a match or substitution. For "lst" and "list" the rows
      // end in 4, 3, 2 and 1, so the distance is 1.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1,
                         diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The sub-commands of `cmd` whose names are at most this many edits away
// from a mistyped word are suggested.
constexpr size_t kSuggestionDistance = 2;

// "Did you mean this?" and the names of the sub-commands of `cmd` close to
// `word` (at most two edits away, or starting with it; letter case aside),
// framed by empty lines; empty when none is.
std::string Suggestions(const Command& cmd, std::string_view word) {
  // Every name starts with the empty word, so without this test all sub-commands would be
  // suggested.
  if (word.empty()) return "";
  const std::string typed = strutils::ToLowerAscii(word);
  std::string names;
  for (const Command* child : cmd.SortedChildren()) {
    const std::string name = strutils::ToLowerAscii(child->Name());
    // The prefix test catches abbreviations that are too far off by edits: "down" is four
    // insertions from "download" but still suggests it.
    if (EditDistance(typed, name) <= kSuggestionDistance ||
        StartsWith(name, typed)) {
      names += "\t" + child->Name() + "\n";
    }
  }
  if (names.empty()) return "";
  return "\nDid you mean this?\n" + names + "\n";
}

// The suggestions for `err` when it is an unknown word given to `cmd`.
std::string SuggestionsFor(const Command& cmd, const errors::Error& err) {
  // Only the error object itself is examined, so an unknown-command error wrapped in another one
  // gets no suggestions. A null pointer also yields nullptr here.
  const auto* unknown = dynamic_cast<const UnknownCommandError*>(err.get());
  return unknown == nullptr ? "" : Suggestions(cmd, unknown->word());
}

}  // namespace

ArgsRule NoArgs() {
  return [](const Command& cmd, const std::vector<std::string>& args) {
    // Only the first word is named. Using the same error type as Find lets Execute add suggestions
    // when the command has sub-commands.
    if (!args.empty()) return UnknownCommand(cmd, args[0]);
    return errors::OK();
  };
}

ArgsRule ExactArgs(int n) {
  // `n` is captured by value because the rule outlives this call.
  return [n](const Command&, const std::vector<std::string>& args) {
    if (static_cast<int>(args.size()) != n) {
      return errors::Errorf("accepts {} arg(s), received {}", n, args.size());
    }
    return errors::OK();
  };
}

ArgsRule RangeArgs(int min, int max) {
  return [min, max](const Command&, const std::vector<std::string>& args) {
    int got = static_cast<int>(args.size());
    // Both bounds are inclusive: RangeArgs(1, 2) accepts one or two arguments and refuses none or
    // three.
    if (got < min || got > max) {
      return errors::Errorf("accepts between {} and {} arg(s), received {}",
                            min, max, got);
    }
    return errors::OK();
  };
}

ArgsRule MinimumNArgs(int n) {
  return [n](const Command&, const std::vector<std::string>& args) {
    if (static_cast<int>(args.size()) < n) {
      return errors::Errorf("requires at least {} arg(s), only received {}", n,
                            args.size());
    }
    return errors::OK();
  };
}

ArgsRule MaximumNArgs(int n) {
  return [n](const Command&, const std::vector<std::string>& args) {
    if (static_cast<int>(args.size()) > n) {
      return errors::Errorf("accepts at most {} arg(s), received {}", n,
                            args.size());
    }
    return errors::OK();
  };
}

Command::Command(std::string use, std::string short_help)
    : use_(std::move(use)), short_(std::move(short_help)) {}

Command& Command::AddCommand(std::unique_ptr<Command> child) {
  // The back link does not own. The child must not be null, and its address stays put when
  // children_ grows because the vector holds pointers, so the returned reference remains usable.
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

std::vector<Command*> Command::SortedChildren() const {
  std::vector<Command*> out;
  for (const auto& c : children_) out.push_back(c.get());
  // The stable sort keeps the order of adding for equal names.
  std::stable_sort(out.begin(), out.end(), [](Command* a, Command* b) {
    return a->Name() < b->Name();
  });
  return out;
}

// The match is exact, including letter case, and the first child added wins among equal names.
Command* Command::FindChild(std::string_view name) const {
  for (const auto& c : children_) {
    if (c->Name() == name) return c.get();
  }
  return nullptr;
}

Command& Command::Root() {
  Command* c = this;
  while (c->parent_ != nullptr) c = c->parent_;
  return *c;
}

// Without a blank, find returns npos and substr yields the whole text; "help [command]" gives
// "help".
std::string Command::Name() const { return use_.substr(0, use_.find(' ')); }

std::string Command::CommandPath() const {
  if (parent_ == nullptr) return Name();
  return parent_->CommandPath() + " " + Name();
}

std::string Command::UseLine() const {
  std::string line =
      parent_ == nullptr ? use_ : parent_->CommandPath() + " " + use_;
  bool has_flags = !LocalFlags().empty() || !InheritedFlags().empty();
  // A use line that already places "[flags]" itself is left as it is.
  if (has_flags && line.find("[flags]") == std::string::npos) {
    line += " [flags]";
  }
  return line;
}

// The pointer is mutable although the method is const: ParseFlags sets values through it. A
// persistent flag given to a sub-command therefore changes in the ancestor's set, where other
// commands below that ancestor see it too.
Flag* Command::LookupFlag(std::string_view name) const {
  if (Flag* f = flags_.Lookup(name)) return f;
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    if (Flag* f = c->persistent_.Lookup(name)) return f;
  }
  return nullptr;
}

// Letters are searched separately from long names, so a flag whose long name is hidden by a nearer
// one can still be reached by its letter.
Flag* Command::LookupShortFlag(std::string_view shorthand) const {
  if (Flag* f = flags_.LookupShort(shorthand)) return f;
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    if (Flag* f = c->persistent_.LookupShort(shorthand)) return f;
  }
  return nullptr;
}

namespace {

// Reads through the FlagSet that owns the flag `cmd` sees under `name`.
template <typename T, typename Getter>
errors::Result<T> GetVia(const Command& cmd, std::string_view name,
                         Getter getter) {
  // The search order must match LookupFlag; otherwise a read could return a different flag from
  // the one the parser set.
  if (cmd.Flags().Lookup(name) != nullptr) {
    return (cmd.Flags().*getter)(name);
  }
  for (const Command* c = &cmd; c != nullptr; c = c->parent()) {
    if (c->PersistentFlags().Lookup(name) != nullptr) {
      return (c->PersistentFlags().*getter)(name);
    }
  }
  return errors::Errorf("flag accessed but not defined: {}", name);
}

}  // namespace

errors::Result<std::string> Command::GetString(std::string_view name) const {
  return GetVia<std::string>(*this, name, &FlagSet::GetString);
}

errors::Result<bool> Command::GetBool(std::string_view name) const {
  return GetVia<bool>(*this, name, &FlagSet::GetBool);
}

errors::Result<int64_t> Command::GetInt(std::string_view name) const {
  return GetVia<int64_t>(*this, name, &FlagSet::GetInt);
}

errors::Result<int64_t> Command::GetInt64(std::string_view name) const {
  return GetVia<int64_t>(*this, name, &FlagSet::GetInt64);
}

errors::Result<std::chrono::nanoseconds> Command::GetDuration(
    std::string_view name) const {
  return GetVia<std::chrono::nanoseconds>(*this, name, &FlagSet::GetDuration);
}

std::vector<const Flag*> Command::LocalFlags() const {
  std::vector<const Flag*> out;
  for (const Flag* f : flags_.Flags()) out.push_back(f);
  for (const Flag* f : persistent_.Flags()) {
    // An own flag hides a persistent one of the same name, so the name is listed once.
    if (flags_.Lookup(f->name()) == nullptr) out.push_back(f);
  }
  std::sort(out.begin(), out.end(),
            [](const Flag* a, const Flag* b) { return a->name() < b->name(); });
  return out;
}

std::vector<const Flag*> Command::InheritedFlags() const {
  std::set<std::string> seen;
  // Starting with the local names leaves out ancestor flags that this command hides.
  for (const Flag* f : LocalFlags()) seen.insert(f->name());
  std::vector<const Flag*> out;
  for (const Command* c = parent_; c != nullptr; c = c->parent_) {
    for (const Flag* f : c->persistent_.Flags()) {
      // insert reports true only for a new name, and the walk starts at the parent, so the nearest
      // ancestor's flag is the one shown.
      if (seen.insert(f->name()).second) out.push_back(f);
    }
  }
  std::sort(out.begin(), out.end(),
            [](const Flag* a, const Flag* b) { return a->name() < b->name(); });
  return out;
}

// Resolved at each call, so a stream set on an ancestor later still takes effect below it. The
// stream is not owned and must outlive its use.
std::ostream& Command::Out() const {
  if (out_ != nullptr) return *out_;
  return parent_ != nullptr ? parent_->Out() : std::cout;
}

std::ostream& Command::Err() const {
  if (err_ != nullptr) return *err_;
  return parent_ != nullptr ? parent_->Err() : std::cerr;
}

std::istream& Command::In() const {
  if (in_ != nullptr) return *in_;
  return parent_ != nullptr ? parent_->In() : std::cin;
}

namespace {

void EnsureHelpFlag(Command& cmd) {
  // Makes repeated calls harmless, which matters because both InitDefaults and UsageString come
  // through here.
  if (cmd.Flags().Lookup("help") != nullptr) return;
  // The letter is given up when a visible flag already uses "h"; help is then reachable as
  // "--help" only. The flag goes into the command's own set, so a parent's "-h" does not take the
  // letter from its children.
  std::string shorthand = cmd.LookupShortFlag("h") == nullptr ? "h" : "";
  cmd.Flags().Bool("help", shorthand, false, "help for " + cmd.Name());
}

void EnsureHelpFlags(Command& cmd) {
  EnsureHelpFlag(cmd);
  for (const auto& child : cmd.children()) EnsureHelpFlags(*child);
}

}  // namespace

void Command::InitDefaults() {
  // A root without children gets no "help" command, and an existing one is kept, so calling this
  // again adds nothing.
  if (parent_ == nullptr && !children_.empty() &&
      FindChild("help") == nullptr) {
    auto help =
        std::make_unique<Command>("help [command]", "Help about any command");
    help->set_long_help(
        "Help provides help for any command in the application.\n"
        "Simply type " +
        Name() + " help [path to command] for full details.");
    help->set_run([](Command& cmd, const std::vector<std::string>& args) {
      Command& root = cmd.Root();
      // Topics are resolved exactly like a command line: "help auth login" searches for "auth",
      // then "login". With no words the root itself is found and its help is shown.
      Found found = root.Find(args);
      if (!found.err.ok()) {
        std::string topic;
        for (const std::string& a : args) {
          topic += (topic.empty() ? "" : " ") + a;
        }
        cmd.Err() << "Unknown help topic " << strutils::Quote(topic) << "\n";
        root.Usage().IgnoreError();
        // The message is already printed; returning OK keeps Execute from adding its own report.
        return errors::OK();
      }
      found.cmd->Help();
      return errors::OK();
    });
    AddCommand(std::move(help));
  }
  // Comes after AddCommand so that the new "help" command receives its help flag as well.
  EnsureHelpFlags(*this);
}

std::string Command::UsageString() {
  // Lets the text show the help flag even when InitDefaults has not run.
  EnsureHelpFlag(*this);
  std::string out = "Usage:\n  " + UseLine();
  if (!children_.empty()) out += "\n  " + CommandPath() + " [command]";
  if (!children_.empty()) {
    // The widest name sets the column for all rows: a 14-letter name pads everything to 14, while
    // shorter names alone leave it at 11.
    size_t pad = kMinNamePadding;
    for (const auto& c : children_) pad = std::max(pad, c->Name().size());
    out += "\n\nAvailable Commands:";
    for (const Command* c : SortedChildren()) {
      out += fmt::format("\n  {:<{}} {}", c->Name(), pad, c->short_help());
    }
  }
  std::vector<const Flag*> local = LocalFlags();
  // The flag table's trailing whitespace is cut so that the next section's own newlines leave
  // exactly one empty line.
  if (!local.empty()) out += "\n\nFlags:\n" + TrimRight(FlagUsages(local));
  std::vector<const Flag*> inherited = InheritedFlags();
  if (!inherited.empty()) {
    out += "\n\nGlobal Flags:\n" + TrimRight(FlagUsages(inherited));
  }
  if (!children_.empty()) {
    out += "\n\nUse \"" + CommandPath() +
           " [command] --help\" for more information about a command.";
  }
  out += "\n";
  return out;
}

errors::Error Command::Usage() {
  Err() << UsageString();
  Err().flush();
  // Tested after the flush, since a buffered write may fail only then.
  if (!Err()) return errors::New("writing the usage text failed");
  return errors::OK();
}

std::string Command::HelpString() {
  std::string text = TrimRight(long_.empty() ? short_ : long_);
  std::string out;
  if (!text.empty()) out = text + "\n\n";
  return out + UsageString();
}

void Command::Help() {
  Out() << HelpString();
  Out().flush();
}

// Expects a word of at least two bytes starting with '-'; Find checks this and handles "--" before
// calling. An unknown flag answers false, so the word after it still counts as a possible command
// name.
bool Command::TakesValue(std::string_view word) const {
  if (StartsWith(word, "--")) {
    std::string_view name = word.substr(2);
    if (name.find('=') != std::string_view::npos) return false;
    const Flag* f = LookupFlag(name);
    return f != nullptr && !f->IsBool();
  }
  // A cluster of short flags takes the next word when its last flag takes
  // a value and nothing follows that letter.
  std::string_view letters = word.substr(1);
  // With a boolean v and a value flag t, "-vt" reaches t at the end and takes the next word, while
  // "-tv" stops at t with "v" as its value and takes none.
  for (size_t i = 0; i < letters.size(); ++i) {
    if (i + 1 < letters.size() && letters[i + 1] == '=') return false;
    const Flag* f = LookupShortFlag(letters.substr(i, 1));
    if (f == nullptr) return false;
    if (!f->IsBool()) return i + 1 == letters.size();
  }
  return false;
}

Command::Found Command::Find(std::vector<std::string> args) {
  Command* cmd = this;
  // The words that are neither flags nor flag values, before any "--".
  auto words = [](const Command& c, const std::vector<std::string>& a) {
    std::vector<size_t> out;
    for (size_t i = 0; i < a.size(); ++i) {
      const std::string& s = a[i];
      if (s == "--") break;
      if (s.size() > 1 && s[0] == '-') {
        // Steps over the flag's value so that it is not mistaken for a sub-command name.
        if (c.TakesValue(s)) ++i;
        continue;
      }
      if (s.empty() || s == "-") continue;
      out.push_back(i);
    }
    return out;
  };
  while (true) {
    // Worked out again for each command reached, because the flags it can see decide which words
    // are values, and because the erase below shifts the indexes.
    std::vector<size_t> w = words(*cmd, args);
    if (w.empty()) break;
    Command* child = cmd->FindChild(args[w[0]]);
    if (child == nullptr) break;
    // Only the command name goes; flags before it stay for the final command to parse. With a
    // boolean v, "-v auth login x" ends at login with "-v x" when auth and login are nested
    // commands and login has no children.
    args.erase(args.begin() + static_cast<ptrdiff_t>(w[0]));
    cmd = child;
  }
  // A word left over at a group names no sub-command of it: a typo, which
  // must not pass for success.
  errors::Error err;
  // A command with its own argument rule is left to that rule, which Run applies later. The
  // command is returned along with the error so that Execute can name it and use its stream.
  if (!cmd->children_.empty() && !cmd->args_) {
    std::vector<size_t> w = words(*cmd, args);
    if (!w.empty()) err = UnknownCommand(*cmd, args[w[0]]);
  }
  return Found{cmd, std::move(args), std::move(err)};
}

// Stops at the first error; flags set before it keep their new values.
errors::Error Command::ParseFlags(const std::vector<std::string>& args,
                                  std::vector<std::string>& positional) {
  auto set = [](Flag& flag, std::string_view value) {
    errors::Error err = flag.Set(value);
    if (!err.ok()) {
      return errors::Errorf("invalid argument {} for {} flag: {}",
                            strutils::Quote(value),
                            strutils::Quote(flag.DisplayName()), err);
    }
    return errors::OK();
  };
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i++];
    // An empty word and a lone "-" are positional arguments.
    if (s.size() < 2 || s[0] != '-') {
      positional.push_back(s);
      continue;
    }
    if (s[1] == '-') {
      if (s.size() == 2) {
        // `i` is already past the "--", which is dropped; everything after it is positional, even
        // words starting with '-'.
        positional.insert(positional.end(), args.begin() + i, args.end());
        break;
      }
      std::string name = s.substr(2);
      if (name[0] == '-' || name[0] == '=') {
        return errors::Errorf("bad flag syntax: {}", s);
      }
      // Optional, so that "--name=" (an empty value) differs from "--name" (no value yet).
      std::optional<std::string> value;
      // The first '=' splits, so "--filter=a=b" gives the value "a=b".
      if (size_t eq = name.find('='); eq != std::string::npos) {
        value = name.substr(eq + 1);
        name.resize(eq);
      }
      Flag* flag = LookupFlag(name);
      if (flag == nullptr) return errors::Errorf("unknown flag: --{}", name);
      if (!value) {
        // A boolean flag never takes the next word: in "--force false" the second word stays
        // positional, and "--force=false" is needed to pass the value.
        if (flag->IsBool()) {
          value = "true";
        } else if (i < args.size()) {
          // Taken whatever it looks like, even with a leading '-'. TakesValue relies on the same
          // rule.
          value = args[i++];
        } else {
          return errors::Errorf("flag needs an argument: {}", s);
        }
      }
      RETURN_IF_ERROR(set(*flag, *value));
      continue;
    }
    std::string letters = s.substr(1);
    // Each round handles one letter. For "-vt5" with a boolean v, the first round sets v and
    // leaves "t5"; the second gives t the value "5" and leaves nothing, which ends the loop.
    while (!letters.empty()) {
      Flag* flag = LookupShortFlag(letters.substr(0, 1));
      if (flag == nullptr) {
        return errors::Errorf("unknown shorthand flag: {} in -{}",
                              QuoteLetter(letters[0]), letters);
      }
      std::string value;
      std::string rest;
      if (letters.size() > 2 && letters[1] == '=') {
        value = letters.substr(2);
      } else if (flag->IsBool()) {
        value = "true";
        rest = letters.substr(1);
      } else if (letters.size() > 1) {
        value = letters.substr(1);
      } else if (i < args.size()) {
        value = args[i++];
      } else {
        return errors::Errorf("flag needs an argument: {} in -{}",
                              QuoteLetter(letters[0]), letters);
      }
      RETURN_IF_ERROR(set(*flag, value));
      letters = rest;
    }
  }
  return errors::OK();
}

errors::Error Command::CheckRequiredFlags() const {
  // A set, so that names are reported once and in sorted order.
  std::set<std::string> missing;
  auto check = [&](const FlagSet& set) {
    for (const Flag* f : set.Flags()) {
      if (f->required() && !f->changed()) missing.insert(f->name());
    }
  };
  check(flags_);
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    check(c->persistent_);
  }
  if (missing.empty()) return errors::OK();
  std::string names;
  for (const std::string& name : missing) {
    // The separator carries the inner quotes and the format string the outer ones: a and b become
    // "a", "b".
    names += (names.empty() ? "" : "\", \"") + name;
  }
  return errors::Errorf("required flag(s) \"{}\" not set", names);
}

errors::Error Command::Run(const std::vector<std::string>& args) {
  std::vector<std::string> positional;
  RETURN_IF_ERROR(ParseFlags(args, positional));
  // Runs from this command up to the root. The flags-parsed hooks walk it backwards for root-first
  // order, the pre-run search forwards so that the nearest hook is found first.
  std::vector<Command*> path;
  for (Command* c = this; c != nullptr; c = c->parent_) path.push_back(c);
  for (auto c = path.rbegin(); c != path.rend(); ++c) {
    if ((*c)->on_flags_parsed_) (*c)->on_flags_parsed_(*this);
  }
  for (Command* c : path) {
    if (c->persistent_pre_run_) {
      c->persistent_pre_run_(*this);
      break;
    }
  }
  // Asked before the argument and required-flag checks, so "--help" works on an otherwise
  // incomplete command line. A failed read counts as not asked.
  errors::Result<bool> help = GetBool("help");
  if (help.ok() && *help) {
    Help();
    return errors::OK();
  }
  if (args_) RETURN_IF_ERROR(args_(*this, positional));
  RETURN_IF_ERROR(CheckRequiredFlags());
  if (run_) return run_(*this, positional);
  return Usage();
}

errors::Error Reported(errors::Error cause) {
  // Success passes through unwrapped; a wrapped OK would count as a failure.
  if (cause.ok()) return cause;
  return errors::Error(std::make_shared<ReportedError>(std::move(cause)));
}

bool IsReported(const errors::Error& err) {
  return errors::As<ReportedError>(err) != nullptr;
}

errors::Error Command::Execute(const std::vector<std::string>& args) {
  // Has to precede Find, which can only resolve "help" and the help flags once they exist.
  InitDefaults();
  Found found = Find(args);
  if (!found.err.ok()) {
    std::ostream& e = found.cmd->Err();
    e << "Error: " << found.err.Message() << "\n"
      << SuggestionsFor(*found.cmd, found.err) << "Run '"
      << found.cmd->CommandPath() << " --help' for usage.\n";
    e.flush();
    return found.err;
  }
  errors::Error err = found.cmd->Run(found.args);
  // A ReportedError prints nothing here but is still returned, so the caller sees the failure.
  if (!err.ok() && !IsReported(err)) {
    std::ostream& e = found.cmd->Err();
    // Error texts can carry arbitrary content from a run action, so the message passes through
    // TerminalSafe first. The usage already ends with a newline; the extra one makes the closing
    // empty line.
    e << "Error: " << strutils::TerminalSafe(err.Message()) << "\n"
      << SuggestionsFor(*found.cmd, err) << found.cmd->UsageString() << "\n";
    e.flush();
  }
  return err;
}

}  // namespace kelto::cli::framework
