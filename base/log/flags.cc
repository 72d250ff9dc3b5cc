/*
 * Keeps a list of named flags and sets them from command-line arguments or by name. Parse splits
 * each argument into name and value, looks the name up with Find and hands the text to the flag's
 * own Set, which checks and stores it. The registry's lock covers the list only; the values guard
 * themselves, text by a mutex and booleans by an atomic.
 */
#include "base/log/flags.h"

#include "base/text/strutils/quote.h"

namespace kelto::log {

errors::Error TextFlag::Set(std::string_view value) {
  std::lock_guard<std::mutex> lock(mu_);
  value_ = std::string(value);
  return errors::OK();
}

std::string TextFlag::String() const {
  std::lock_guard<std::mutex> lock(mu_);
  return value_;
}

errors::Error BoolFlag::Set(std::string_view value) {
  static constexpr std::string_view kTrue[] = {"1",    "t",    "T",
                                               "true", "TRUE", "True"};
  static constexpr std::string_view kFalse[] = {"0",     "f",     "F",
                                                "false", "FALSE", "False"};
  for (std::string_view t : kTrue) {
    if (value == t) {
      target_->store(true);
      return errors::OK();
    }
  }
  for (std::string_view f : kFalse) {
    if (value == f) {
      target_->store(false);
      return errors::OK();
    }
  }
  // Other spellings, such as "yes" or "tRUE", are refused and leave the target as it was.
  return errors::Errorf("strconv.ParseBool: parsing {}: invalid syntax",
                        strutils::Quote(value));
}

std::string BoolFlag::String() const {
  return target_->load() ? "true" : "false";
}

void FlagRegistry::Register(std::string name, std::string help,
                            FlagValue* value) {
  // The value's text at this moment is kept as the default. The registry stores the bare pointer,
  // so the value has to outlive its use here.
  std::lock_guard<std::mutex> lock(mu_);
  flags_.push_back(
      Flag{std::move(name), std::move(help), value->String(), value});
}

// The first of two flags with one name wins. The pointer leads into the list, so flags should be
// registered before any are looked up: adding one may move the others.
FlagRegistry::Flag* FlagRegistry::Find(std::string_view name) {
  std::lock_guard<std::mutex> lock(mu_);
  for (Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

errors::Error FlagRegistry::Set(std::string_view name, std::string_view value) {
  Flag* flag = Find(name);
  if (flag == nullptr) {
    return errors::Errorf("no such flag -{}", name);
  }
  return flag->value->Set(value);
}

errors::Error FlagRegistry::Parse(const std::vector<std::string>& args) {
  // Set before anything is read, so it holds even if parsing fails; flags set before the bad
  // argument keep their new values.
  parsed_.store(true);
  for (size_t i = 0; i < args.size(); i++) {
    std::string_view arg = args[i];
    // The first argument that is no flag ends the parsing without error, and so does a lone "-".
    if (arg.size() < 2 || arg[0] != '-') return errors::OK();
    if (arg == "--") return errors::OK();
    arg.remove_prefix(arg[1] == '-' ? 2 : 1);
    std::string_view name = arg;
    std::string_view value;
    bool has_value = false;
    if (size_t eq = arg.find('='); eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      has_value = true;
    }
    Flag* flag = Find(name);
    if (flag == nullptr) {
      return errors::Errorf("flag provided but not defined: -{}", name);
    }
    if (!has_value) {
      // A boolean flag never takes the next argument: "-logtostderr false" sets it to true and
      // then stops at "false". Turning it off takes "-logtostderr=false".
      if (flag->value->IsBool()) {
        value = "true";
      } else if (i + 1 < args.size()) {
        value = args[++i];
      } else {
        return errors::Errorf("flag needs an argument: -{}", name);
      }
    }
    if (errors::Error err = flag->value->Set(value); !err.ok()) {
      return errors::Errorf("invalid value {} for flag -{}: {}",
                            strutils::Quote(value), name, err);
    }
  }
  return errors::OK();
}

std::vector<FlagRegistry::Flag> FlagRegistry::Flags() const {
  std::lock_guard<std::mutex> lock(mu_);
  return flags_;
}

FlagRegistry& LogFlags() {
  // Never destroyed, so flags can still be read while the process exits.
  static FlagRegistry* registry = new FlagRegistry();
  return *registry;
}

}  // namespace kelto::log
