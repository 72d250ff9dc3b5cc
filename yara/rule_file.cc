#include "yara/rule_file.h"

#include <fmt/format.h>

#include "yara/canonical.h"
#include "yara/parser.h"

namespace kelto::yara {
namespace {

// Rule names are identifiers, so quoting needs no escapes.
std::string Quoted(const std::string& name) {
  return fmt::format("\"{}\"", name);
}

std::string TrimSpace(const std::string& text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t begin = text.find_first_not_of(kSpace);
  if (begin == std::string::npos) return "";
  size_t end = text.find_last_not_of(kSpace);
  return text.substr(begin, end - begin + 1);
}

}  // namespace

errors::Result<RuleFile> ParseRuleFile(std::string_view text) {
  auto rules = ParseRules(text);
  if (!rules.ok()) {
    return errors::Errorf("error parsing rules: {}", rules.error());
  }
  RuleFile file;
  for (const Rule& rule : *rules) {
    if (rule.is_private) {
      file.errors.push_back(
          {"", rule.name,
           errors::Errorf("skipping rule {} as private rules aren't supported",
                          Quoted(rule.name))});
      continue;
    }
    if (rule.is_global) {
      file.errors.push_back(
          {"", rule.name,
           errors::Errorf("skipping rule {} as global rules aren't supported",
                          Quoted(rule.name))});
      continue;
    }
    auto printed = CanonicalText(rule);
    if (!printed.ok()) {
      file.errors.push_back(
          {"", rule.name,
           errors::Errorf("skipping rule {}: {}", Quoted(rule.name),
                          printed.error())});
      continue;
    }
    file.pairs.push_back({rule.name, TrimSpace(*printed) + "\n"});
  }
  return file;
}

}  // namespace kelto::yara
