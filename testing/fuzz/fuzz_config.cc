// libFuzzer target for one configuration reader; the build names the file
// type in KELTO_FUZZ_CONFIG_TYPE.
//
// Besides crashes, hangs and sanitizer reports it checks the reader's
// promises: a failure carries a message that starts "While parsing config: ",
// and a success is a mapping whose keys are all lower case.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cli/internal/config_formats.h"
#include "cli/internal/config_value.h"

namespace {

[[noreturn]] void Fail(const char* what, const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", what, text.c_str());
  std::abort();
}

void CheckKeys(const kelto::cli::ConfigValue& v) {
  using Kind = kelto::cli::ConfigValue::Kind;
  if (v.kind() == Kind::kMap) {
    for (const std::string& key : v.keys()) {
      for (char c : key) {
        if (std::tolower(static_cast<unsigned char>(c)) !=
            static_cast<unsigned char>(c)) {
          Fail("key not lower case", key);
        }
      }
    }
  }
  if (v.kind() == Kind::kMap || v.kind() == Kind::kList) {
    for (const auto& item : v.items()) CheckKeys(item);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto parsed = kelto::cli::ParseConfig(KELTO_FUZZ_CONFIG_TYPE, text);
  if (!parsed.ok()) {
    std::string message = parsed.error().Message();
    if (message.rfind("While parsing config: ", 0) != 0) {
      Fail("error without the parse prefix", message);
    }
    return 0;
  }
  if (parsed->kind() != kelto::cli::ConfigValue::Kind::kMap) {
    Fail("top level is not a mapping", "");
  }
  CheckKeys(*parsed);
  return 0;
}
