// Command-line flags: typed values with defaults, help texts, a one-letter
// short form, a record of whether the user gave them, and hints for shell
// completion.
//
// A `FlagSet` owns its flags; the command framework (command.h) parses the
// words of a command line against the flags a command sees. The syntax:
//   --name value   --name=value   -x value   -xvalue   -x=value
//   --bool  --bool=false  -abc (clustered truth-value flags)  -- (ends flags)
// A flag that takes a value always takes the next word, even when it starts
// with "-" (`-p -3`).
#ifndef KELTO_CLI_INTERNAL_FRAMEWORK_FLAG_H_
#define KELTO_CLI_INTERNAL_FRAMEWORK_FLAG_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/errors/error.h"

namespace kelto::cli::framework {

// The type of a flag's value.
enum class FlagKind { kString, kBool, kInt, kInt64, kDuration };

// What the shell should offer when completing a flag's value.
enum class CompletionHint { kNone, kFile, kDirectory, kChoices };

// A flag's typed value: text, truth value, integer (kInt and kInt64) or a
// length of time.
using FlagValue =
    std::variant<std::string, bool, int64_t, std::chrono::nanoseconds>;

class Flag {
 public:
  Flag(std::string name, std::string shorthand, std::string usage,
       FlagKind kind, FlagValue default_value);

  const std::string& name() const { return name_; }
  // The one-letter short form, or empty.
  const std::string& shorthand() const { return shorthand_; }
  const std::string& usage() const { return usage_; }
  FlagKind kind() const { return kind_; }
  // The type's name as help texts show it: "string", "bool", "int",
  // "int64", "duration".
  std::string TypeName() const;

  // The current value (the default until the flag is set).
  const FlagValue& value() const { return value_; }
  const FlagValue& default_value() const { return default_; }
  // The current value and the default as text ("true", "42", "10m0s").
  std::string ValueString() const;
  std::string DefaultString() const;
  // Whether the value was set from the command line (or through `Set`).
  bool changed() const { return changed_; }

  // Parses `text` as the flag's type and stores it; marks the flag changed.
  // Fails with the parse error (without the flag's name; see FlagSet::Set).
  errors::Error Set(std::string_view text);

  // A truth-value flag may be given without a value.
  bool IsBool() const { return kind_ == FlagKind::kBool; }

  // Marks the flag required: the framework refuses to run the command when
  // it was not given.
  Flag& MarkRequired();
  // Completion offers file names (with one of `extensions` when not empty,
  // given without the dot) or directory names for the value.
  Flag& MarkFilename(std::vector<std::string> extensions = {});
  Flag& MarkDirname();
  // Completion offers exactly `choices` (words without blanks) for the
  // value, not file names.
  Flag& MarkChoices(std::vector<std::string> choices);

  bool required() const { return required_; }
  CompletionHint hint() const { return hint_; }
  const std::vector<std::string>& extensions() const { return extensions_; }
  const std::vector<std::string>& choices() const { return choices_; }

  // "-x, --name" or "--name", as error messages name the flag.
  std::string DisplayName() const;

 private:
  std::string name_;
  std::string shorthand_;
  std::string usage_;
  FlagKind kind_;
  FlagValue default_;
  FlagValue value_;
  bool changed_ = false;
  bool required_ = false;
  CompletionHint hint_ = CompletionHint::kNone;
  std::vector<std::string> extensions_;
  std::vector<std::string> choices_;
};

// A set of flags with unique names and short forms.
class FlagSet {
 public:
  FlagSet() = default;
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Registers a flag; `shorthand` is empty or one letter. Registering a name
  // or short form twice is a programming error and aborts.
  Flag& String(std::string name, std::string shorthand, std::string def,
               std::string usage);
  Flag& Bool(std::string name, std::string shorthand, bool def,
             std::string usage);
  // An integer shown as "int" in help texts.
  Flag& Int(std::string name, std::string shorthand, int64_t def,
            std::string usage);
  // A 64-bit integer; the same as Int apart from its type name.
  Flag& Int64(std::string name, std::string shorthand, int64_t def,
              std::string usage);
  // A length of time written as "1h2m3.5s", "750ms", "10m".
  Flag& Duration(std::string name, std::string shorthand,
                 std::chrono::nanoseconds def, std::string usage);

  // The flag of that name or short form, or nullptr.
  Flag* Lookup(std::string_view name) const;
  Flag* LookupShort(std::string_view shorthand) const;

  // Sets a flag by name as if given on the command line. Fails with
  // "flag accessed but not defined: %s" or the parse error.
  errors::Error Set(std::string_view name, std::string_view value);

  // Typed reads. Fail with "flag accessed but not defined: %s" for an
  // unknown name and "trying to get %s value of flag of type %s" for
  // another type.
  errors::Result<std::string> GetString(std::string_view name) const;
  errors::Result<bool> GetBool(std::string_view name) const;
  errors::Result<int64_t> GetInt(std::string_view name) const;
  errors::Result<int64_t> GetInt64(std::string_view name) const;
  errors::Result<std::chrono::nanoseconds> GetDuration(
      std::string_view name) const;

  // Whether the flag exists and was set.
  bool Changed(std::string_view name) const;

  // Flags in order of registration, and sorted by name.
  std::vector<Flag*> Flags() const;
  std::vector<Flag*> SortedFlags() const;
  bool empty() const { return flags_.empty(); }

 private:
  Flag& Add(std::unique_ptr<Flag> flag);

  std::vector<std::unique_ptr<Flag>> flags_;
  std::map<std::string, Flag*, std::less<>> by_name_;
  std::map<std::string, Flag*, std::less<>> by_short_;
};

// The help-text table of `flags` (already in the order wanted): one line
// per flag, "  -x, --name type   usage (default ...)", usages aligned.
std::string FlagUsages(const std::vector<const Flag*>& flags);

// A length of time as a duration flag reads it: an optional sign, then one
// or more decimal numbers each with a unit of ns, us, µs, ms, s, m, h; "0"
// alone is zero. (Truth-value and integer flags read their values with
// strutils::ParseBool and strutils::ParseInt.)
errors::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace kelto::cli::framework

#endif  // KELTO_CLI_INTERNAL_FRAMEWORK_FLAG_H_
