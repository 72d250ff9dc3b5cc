// libFuzzer target for the rule parser and the canonical printer.
//
// Besides crashes, hangs and sanitizer reports it checks the printer's
// promise: the canonical text of every parsed rule is valid UTF-8 and
// parses again to exactly one rule with the same canonical text and the
// same syntax tree (texts compared by the bytes they stand for, since bytes
// that are not UTF-8 print as escapes), and that each rule printed again
// from its place in the file is the text that the whole-file parse holds.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/text/strutils/utf8.h"
#include "yara/canonical.h"
#include "yara/parser.h"
#include "yara/rule_file.h"
#include "yara/testing/written_bytes.h"

namespace {

using kelto::yara::Expr;
using kelto::yara::HexToken;
using kelto::yara::Rule;
using kelto::yara::testutil::WrittenBytes;

bool SameExpr(const Expr& a, const Expr& b);

bool SameText(const std::string& a, const std::string& b) {
  return a == b || WrittenBytes(a) == WrittenBytes(b);
}

bool SamePart(const std::unique_ptr<Expr>& a, const std::unique_ptr<Expr>& b) {
  if (!a || !b) return !a && !b;
  return SameExpr(*a, *b);
}

// Whether `b`, parsed from the canonical text of `a`, has the same meaning:
// the same tree with the same values.
bool SameExpr(const Expr& a, const Expr& b) {
  if (a.kind != b.kind || !SameText(a.text, b.text) || a.integer != b.integer ||
      a.real != b.real || a.regex_nocase != b.regex_nocase ||
      a.regex_dotall != b.regex_dotall || a.operators != b.operators ||
      a.variables != b.variables || a.operands.size() != b.operands.size()) {
    return false;
  }
  for (size_t i = 0; i < a.operands.size(); ++i) {
    if (!SameExpr(a.operands[i], b.operands[i])) return false;
  }
  return SamePart(a.position, b.position) && SamePart(a.range, b.range) &&
         SamePart(a.index, b.index);
}

bool SameHex(const std::vector<HexToken>& a, const std::vector<HexToken>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const HexToken& x = a[i];
    const HexToken& y = b[i];
    if (x.kind != y.kind || x.bytes != y.bytes ||
        x.jump_start != y.jump_start || x.jump_end != y.jump_end ||
        x.alternatives.size() != y.alternatives.size()) {
      return false;
    }
    for (size_t j = 0; j < x.alternatives.size(); ++j) {
      if (!SameHex(x.alternatives[j], y.alternatives[j])) return false;
    }
  }
  return true;
}

bool SameRule(const Rule& a, const Rule& b) {
  if (a.name != b.name || a.tags != b.tags ||
      a.metas.size() != b.metas.size() ||
      a.strings.size() != b.strings.size()) {
    return false;
  }
  for (size_t i = 0; i < a.metas.size(); ++i) {
    const auto& x = a.metas[i];
    const auto& y = b.metas[i];
    if (x.key != y.key || x.kind != y.kind || !SameText(x.text, y.text) ||
        x.integer != y.integer || x.boolean != y.boolean) {
      return false;
    }
  }
  for (size_t i = 0; i < a.strings.size(); ++i) {
    const auto& x = a.strings[i];
    const auto& y = b.strings[i];
    const auto& m = x.modifiers;
    const auto& n = y.modifiers;
    if (x.identifier != y.identifier || x.kind != y.kind ||
        !SameText(x.value, y.value) || x.regex_nocase != y.regex_nocase ||
        x.regex_dotall != y.regex_dotall || !SameHex(x.hex, y.hex) ||
        m.ascii != n.ascii || m.wide != n.wide || m.nocase != n.nocase ||
        m.fullword != n.fullword || m.is_private != n.is_private ||
        m.base64 != n.base64 || m.base64wide != n.base64wide ||
        !SameText(m.base64_alphabet, n.base64_alphabet) || m.xor_ != n.xor_ ||
        m.xor_min != n.xor_min || m.xor_max != n.xor_max) {
      return false;
    }
  }
  return SameExpr(*a.condition, *b.condition);
}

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
    if (!kelto::strutils::IsValidUtf8(*text)) {
      Fail("canonical text is not UTF-8", *text);
    }
    auto again = kelto::yara::ParseRules(*text);
    if (!again.ok()) Fail(again.error().Message().c_str(), *text);
    if (again->size() != 1)
      Fail("canonical text holds other than one rule", *text);
    auto text_again = kelto::yara::CanonicalText((*again)[0]);
    if (!text_again.ok() || *text_again != *text) {
      Fail("canonical text is not stable", *text);
    }
    if (!SameRule(rule, (*again)[0])) {
      Fail("canonical text changes the rule's meaning", *text);
    }
  }
  auto file = kelto::yara::ParseRuleFile(source);
  if (!file.ok()) Fail("rule file fails where the parser succeeded", "");
  auto index = kelto::yara::IndexRuleFile(source);
  if (!index.ok() || index->rules.size() != file->pairs.size() ||
      index->errors.size() != file->errors.size()) {
    Fail("the index differs from the parse", "");
  }
  for (size_t i = 0; i < file->pairs.size(); ++i) {
    auto printed = kelto::yara::CanonicalRuleAt(source, index->rules[i]);
    if (!printed.ok() || *printed != file->pairs[i].rule) {
      Fail("a rule printed from its place differs", file->pairs[i].rule);
    }
  }
  return 0;
}
