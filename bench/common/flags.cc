/*
 * Maps each flag name to a setter that stores its converted value, and walks the command line once
 * to call them. The typed declarations keep the caller's pointer, so the variable must outlive
 * parsing.
 */
#include "bench/common/flags.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace kelto::bench {

void Flags::Add(const std::string& name, std::function<void(const char*)> set) {
  flags_[name] = std::move(set);
}

void Flags::Int(const std::string& name, int* value) {
  Add(name, [value](const char* text) { *value = std::atoi(text); });
}

void Flags::Count(const std::string& name, int* value) {
  Add(name,
      [value](const char* text) { *value = std::max(1, std::atoi(text)); });
}

void Flags::Size(const std::string& name, size_t* value) {
  Add(name, [value](const char* text) {
    *value = static_cast<size_t>(std::strtoull(text, nullptr, 10));
  });
}

bool Flags::Parse(int argc, char** argv, std::vector<std::string>* free) const {
  bool ok = true;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto flag = flags_.find(arg);
    // The following argument is taken even if it looks like a flag: "--runs --size" hands "--size"
    // to --runs. A declared flag in last place falls to the other branch.
    if (flag != flags_.end() && i + 1 < argc) {
      flag->second(argv[++i]);
    } else {
      // Parsing continues after a failure, so later flags are still set and the free list is
      // complete.
      if (arg.rfind("--", 0) == 0) ok = false;
      free->push_back(arg);
    }
  }
  return ok;
}

std::string EnvValue(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

std::string KeltoBinary(const std::vector<std::string>& free) {
  return free.empty() ? EnvValue("KELTO_BINARY") : free.back();
}

}  // namespace kelto::bench
