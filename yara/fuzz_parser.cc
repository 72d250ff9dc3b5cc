// libFuzzer target for the rule parser and the canonical printer.
//
// Besides crashes, hangs and sanitizer reports it checks the printer's
// promise: the canonical text of every parsed rule parses again to exactly
// one rule with the same canonical text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "yara/canonical.h"
#include "yara/parser.h"
#include "yara/rule_file.h"

namespace {

[[noreturn]] void Fail(const char* what, const std::string& text) {
  std::fprintf(stderr, "%s:\n%s\n", what, text.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view source(reinterpret_cast<const char*>(data), size);
  auto rules = kelto::yara::ParseRules(source);
  if (!rules.ok()) {
    if (rules.error().Message().empty()) Fail("empty error", "");
    return 0;
  }
  for (const kelto::yara::Rule& rule : *rules) {
    auto text = kelto::yara::CanonicalText(rule);
    if (!text.ok()) Fail("parsed rule does not print", rule.name);
    auto again = kelto::yara::ParseRules(*text);
    if (!again.ok()) Fail(again.error().Message().c_str(), *text);
    if (again->size() != 1)
      Fail("canonical text holds other than one rule", *text);
    auto text_again = kelto::yara::CanonicalText((*again)[0]);
    if (!text_again.ok() || *text_again != *text) {
      Fail("canonical text is not stable", *text);
    }
  }
  auto file = kelto::yara::ParseRuleFile(source);
  if (!file.ok()) Fail("rule file fails where the parser succeeded", "");
  return 0;
}
