// The logger's own flag registry, separate from the command line of the
// program.
//
// The logger's settings (log_dir, logtostderr, v, vmodule, ...) are
// registered here. Until `Parse` has run, the logger ignores them all and
// writes every line to standard error behind a fixed prefix; the program
// never parses this registry, tests do.
#ifndef KELTO_BASE_LOG_FLAGS_H_
#define KELTO_BASE_LOG_FLAGS_H_

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"

namespace kelto::log {

// A flag's value: parses and prints itself.
class FlagValue {
 public:
  virtual ~FlagValue() = default;
  virtual errors::Error Set(std::string_view value) = 0;
  virtual std::string String() const = 0;
  // Boolean flags may be given without "=value".
  virtual bool IsBool() const { return false; }
};

// A text flag.
class TextFlag : public FlagValue {
 public:
  errors::Error Set(std::string_view value) override;
  std::string String() const override;

 private:
  mutable std::mutex mu_;
  std::string value_;
};

// A boolean flag ("true", "false", "1", "0", ...).
class BoolFlag : public FlagValue {
 public:
  explicit BoolFlag(std::atomic<bool>* target) : target_(target) {}
  errors::Error Set(std::string_view value) override;
  std::string String() const override;
  bool IsBool() const override { return true; }

 private:
  std::atomic<bool>* target_;
};

class FlagRegistry {
 public:
  struct Flag {
    std::string name;
    std::string help;
    std::string default_text;
    FlagValue* value;  // not owned; lives as long as the process
  };

  void Register(std::string name, std::string help, FlagValue* value);
  // Sets one flag by name; fails for an unknown name or a bad value.
  errors::Error Set(std::string_view name, std::string_view value);
  // Parses "-name=value", "--name=value", "-name value" and "-bool" up to
  // the first argument that is not a flag or "--". Marks the registry as
  // parsed even when it fails.
  errors::Error Parse(const std::vector<std::string>& args);
  bool Parsed() const { return parsed_.load(); }
  // Registered flags in registration order.
  std::vector<Flag> Flags() const;

 private:
  Flag* Find(std::string_view name);

  mutable std::mutex mu_;
  std::vector<Flag> flags_;
  std::atomic<bool> parsed_{false};
};

// The process-wide registry of the logger's flags.
FlagRegistry& LogFlags();

}  // namespace kelto::log

#endif  // KELTO_BASE_LOG_FLAGS_H_
