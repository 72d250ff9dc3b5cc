#include "yara/rule_file.h"

#include <fmt/format.h>

#include <functional>
#include <optional>
#include <utility>

#include "yara/canonical.h"
#include "yara/parser.h"

namespace kelto::yara {
namespace {

// Rule names are identifiers, so quoting needs no escapes.
std::string Quoted(const std::string& name) {
  return fmt::format("\"{}\"", name);
}

// Removes the white space around `text` in place.
void TrimSpace(std::string& text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t end = text.find_last_not_of(kSpace);
  text.erase(end == std::string::npos ? 0 : end + 1);
  text.erase(0, text.find_first_not_of(kSpace));
}

// The canonical text of `rule` as a rule file keeps it: without white
// space around it, with one line feed after it.
errors::Result<std::string> KeptText(const Rule& rule) {
  ASSIGN_OR_RETURN(std::string text, CanonicalText(rule));
  TrimSpace(text);
  text += '\n';
  return text;
}

// Reads the rules of `text` one at a time, records the skipped ones in
// `skipped` and passes each rule to upload to `keep`, as its name, its place
// and its canonical text; each tree is dropped once it is printed.
errors::Error VisitRuleFile(
    std::string_view text, std::vector<PairErr>& skipped,
    const std::function<void(RuleSpan, std::string)>& keep) {
  errors::Error err = ForEachRule(text, [&](Rule rule) {
    if (rule.is_private) {
      skipped.push_back(
          {"", rule.name,
           errors::Errorf("skipping rule {} as private rules aren't supported",
                          Quoted(rule.name))});
      return errors::OK();
    }
    if (rule.is_global) {
      skipped.push_back(
          {"", rule.name,
           errors::Errorf("skipping rule {} as global rules aren't supported",
                          Quoted(rule.name))});
      return errors::OK();
    }
    errors::Result<std::string> printed = KeptText(rule);
    if (!printed.ok()) {
      skipped.push_back({"", rule.name,
                         errors::Errorf("skipping rule {}: {}",
                                        Quoted(rule.name), printed.error())});
      return errors::OK();
    }
    RuleSpan span{std::move(rule.name), rule.source_begin, rule.source_end};
    rule = Rule();
    keep(std::move(span), std::move(*printed));
    return errors::OK();
  });
  if (!err.ok()) return errors::Errorf("error parsing rules: {}", err);
  return errors::OK();
}

}  // namespace

errors::Result<RuleFile> ParseRuleFile(std::string_view text) {
  RuleFile file;
  RETURN_IF_ERROR(VisitRuleFile(
      text, file.errors, [&file](RuleSpan span, std::string printed) {
        // Printing grew the text by doubling; the kept copy takes what it
        // needs.
        printed.shrink_to_fit();
        file.pairs.push_back({std::move(span.key), std::move(printed)});
      }));
  return file;
}

errors::Result<RuleIndex> IndexRuleFile(std::string_view text) {
  RuleIndex index;
  // The text is printed here all the same, so that a rule that cannot be
  // printed is recorded as ParseRuleFile records it.
  RETURN_IF_ERROR(
      VisitRuleFile(text, index.errors, [&index](RuleSpan span, std::string) {
        index.rules.push_back(std::move(span));
      }));
  return index;
}

errors::Result<std::string> CanonicalRuleAt(std::string_view text,
                                            const RuleSpan& span) {
  if (span.begin > span.end || span.end > text.size()) {
    return errors::Errorf("rule {}: no such place in the text",
                          Quoted(span.key));
  }
  std::optional<std::string> printed;
  RETURN_IF_ERROR(ForEachRule(
      text.substr(span.begin, span.end - span.begin), [&](Rule rule) {
        if (printed) {
          return errors::Errorf("rule {}: more than one rule in its place",
                                Quoted(span.key));
        }
        ASSIGN_OR_RETURN(std::string kept, KeptText(rule));
        printed = std::move(kept);
        return errors::OK();
      }));
  if (!printed) {
    return errors::Errorf("rule {}: no rule in its place", Quoted(span.key));
  }
  return std::move(*printed);
}

}  // namespace kelto::yara
