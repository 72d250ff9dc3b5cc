/*
 * Turns a parsed rule back into source text by walking its tree once and appending to one output
 * string that the helpers share by reference. CanonicalText writes the header and sections and
 * hands their entries to AppendMeta, AppendString and AppendExpr; ConditionText enters at
 * AppendExpr directly. Hex alternatives and expression operands nest, so their helpers recurse.
 * Where the source allows several spellings, such as modifier order, number bases or jump bounds,
 * one is chosen here, while quoted and slashed texts keep their written form and go through
 * AppendDelimited.
 */
#include "yara/canonical.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <iterator>
#include <string_view>
#include <system_error>

#include "base/text/strutils/utf8.h"

namespace kelto::yara {

const errors::Error ErrNoCondition = errors::New("yara: rule has no condition");

// Gives the spelling alone; AppendExpr adds the blanks around it. Without a default case, a
// compiler that checks enum switches can point at an operator added without a spelling.
const char* OperatorText(Operator op) {
  switch (op) {
    case Operator::kOr:
      return "or";
    case Operator::kAnd:
      return "and";
    case Operator::kBitOr:
      return "|";
    case Operator::kBitXor:
      return "^";
    case Operator::kBitAnd:
      return "&";
    case Operator::kEq:
      return "==";
    case Operator::kNe:
      return "!=";
    case Operator::kLt:
      return "<";
    case Operator::kGt:
      return ">";
    case Operator::kLe:
      return "<=";
    case Operator::kGe:
      return ">=";
    case Operator::kAdd:
      return "+";
    case Operator::kSub:
      return "-";
    case Operator::kMul:
      return "*";
    case Operator::kDiv:
      return "\\";
    case Operator::kMod:
      return "%";
    case Operator::kShl:
      return "<<";
    case Operator::kShr:
      return ">>";
    case Operator::kContains:
      return "contains";
    case Operator::kIContains:
      return "icontains";
    case Operator::kStartsWith:
      return "startswith";
    case Operator::kIStartsWith:
      return "istartswith";
    case Operator::kEndsWith:
      return "endswith";
    case Operator::kIEndsWith:
      return "iendswith";
    case Operator::kMatches:
      return "matches";
    case Operator::kIEquals:
      return "iequals";
  }
  return "?";
}

namespace {

// Appends `text`, a text or pattern as written between quotes or slashes,
// writing each byte that is not part of valid UTF-8 as a "\xNN" escape, so
// that the canonical text is UTF-8 throughout. The escape stands for the
// same byte in texts and in regular expressions alike; an escaped byte
// ("\" and the byte, which only a regular expression may hold) becomes the
// escape alone, which means the same byte.
void AppendUtf8Text(std::string& out, std::string_view text) {
  // The cast matters where char is signed: a byte such as 0xE9 would be negative there and pass as
  // ASCII.
  if (std::all_of(text.begin(), text.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x80;
      })) {
    out += text;
    return;
  }
  size_t i = 0;
  while (i < text.size()) {
    // `at` is the byte that decides: the one after a backslash, else the one at `i`. Taking the
    // pair as a unit keeps two backslashes followed by 0xE9 right: the backslashes go out together
    // and 0xE9 is then seen as unescaped. A backslash at the very end has no partner and is copied
    // as a plain byte.
    size_t at = text[i] == '\\' && i + 1 < text.size() ? i + 1 : i;
    if (static_cast<unsigned char>(text[at]) < 0x80) {
      out.append(text, i, at + 1 - i);
      i = at + 1;
      continue;
    }
    strutils::DecodedRune rune = strutils::DecodeRune(text.substr(at));
    // Size 0 means that no valid sequence starts here. One byte is escaped and the scan resumes at
    // the next, so ED A0 80 becomes \xED\xA0\x80. A backslash at `i` is not copied: kept, it would
    // pair with the escape's own backslash and leave xED as plain letters.
    if (rune.size == 0) {
      fmt::format_to(std::back_inserter(out), "\\x{:02X}",
                     static_cast<unsigned char>(text[at]));
      i = at + 1;
      continue;
    }
    // Starts at `i`, not `at`, so a backslash before a valid sequence is kept.
    out.append(text, i, at + rune.size - i);
    i = at + rune.size;
  }
}

// `text` between two `delimiter`s, as AppendUtf8Text writes it.
void AppendDelimited(std::string& out, char delimiter, std::string_view text) {
  // The delimiter is not escaped here, so `text` must be in written form, with a quote already as
  // \" and a slash in a pattern as \/. A bare one would end the literal early when the result is
  // parsed.
  out += delimiter;
  AppendUtf8Text(out, text);
  out += delimiter;
}

// A floating-point literal: six decimal places when they read back as the
// same number, else the shortest decimal form that does, so that a value
// such as 0.0000001 is never printed as another number (0.000000). Such a
// value has a fraction, so that form always holds a decimal point.
void AppendFloat(std::string& out, double value) {
  // Room for any finite double in fixed notation: the largest has 309 digits before the point, and
  // the smallest has over 320 zeros after it before its first other digit.
  char buf[512];
  auto six = fmt::format_to_n(buf, sizeof buf, "{:.6f}", value);
  double back = 0;
  auto [end, ec] = std::from_chars(buf, six.out, back);
  // 0.1 reads back equal from 0.100000 and ends here. 1.0000005 needs a seventh decimal, so `back`
  // differs and the shortest form is used.
  if (ec == std::errc() && end == six.out && back == value) {
    out.append(buf, six.out);
    return;
  }
  // Fixed notation is requested because the overload without a format may choose an exponent, as
  // in 1e-07.
  auto shortest =
      std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  out.append(buf, shortest.ptr);
}

void AppendHexTokens(std::string& out, const std::vector<HexToken>& tokens);

// Leaves one blank after the token, whatever its kind. Callers rely on it to separate tokens and
// to stand before the "|", ")" or "}" that follows, which they write without a leading blank.
void AppendHexToken(std::string& out, const HexToken& t) {
  auto it = std::back_inserter(out);
  switch (t.kind) {
    case HexToken::Kind::kBytes: {
      constexpr char kDigits[] = "0123456789ABCDEF";
      for (size_t i = 0; i < t.bytes.size(); ++i) {
        const HexByte& b = t.bytes[i];
        if (i > 0) out += ' ';
        if (b.negated) out += '~';
        // Clear mask bits print "?" whatever `value` holds there: value 0x0A with mask 0x0F gives
        // "?A", value 0xE0 with mask 0xF0 gives "E?".
        out += (b.mask & 0xF0) ? kDigits[b.value >> 4] : '?';
        out += (b.mask & 0x0F) ? kDigits[b.value & 0x0F] : '?';
      }
      break;
    }
    case HexToken::Kind::kJump:
      if (!t.jump_end) {
        // The source forms "[-]" and "[0-]" both arrive here and print alike.
        if (t.jump_start == 0) {
          out += "[-]";
        } else {
          fmt::format_to(it, "[{}-]", t.jump_start);
        }
      } else if (*t.jump_end == t.jump_start && t.jump_start > 0) {
        fmt::format_to(it, "[{}]", t.jump_start);
      } else {
        // Also "[0-0]": an end of 0 written as a bound, which "[-]" or
        // "[0]" would turn into an unbounded or an invalid jump.
        fmt::format_to(it, "[{}-{}]", t.jump_start, *t.jump_end);
      }
      break;
    case HexToken::Kind::kAlternation:
      out += "( ";
      for (size_t i = 0; i < t.alternatives.size(); ++i) {
        if (i > 0) out += "| ";
        AppendHexTokens(out, t.alternatives[i]);
      }
      out += ')';
      break;
  }
  out += ' ';
}

void AppendHexTokens(std::string& out, const std::vector<HexToken>& tokens) {
  for (const HexToken& t : tokens) AppendHexToken(out, t);
}

// This order is part of the canonical form: "wide ascii" in the source prints as " ascii wide".
// Moving a line changes the text of rules that use both modifiers.
void AppendCommonModifiers(std::string& out, const Modifiers& m) {
  if (m.ascii) out += " ascii";
  if (m.wide) out += " wide";
  if (m.nocase) out += " nocase";
  if (m.fullword) out += " fullword";
  if (m.is_private) out += " private";
}

void AppendString(std::string& out, const String& s) {
  auto it = std::back_inserter(out);
  const Modifiers& m = s.modifiers;
  fmt::format_to(it, "    ${} = ", s.identifier);
  switch (s.kind) {
    case String::Kind::kText:
      AppendDelimited(out, '"', s.value);
      AppendCommonModifiers(out, m);
      for (auto [set, name] : {std::pair{m.base64, "base64"},
                               std::pair{m.base64wide, "base64wide"}}) {
        if (!set) continue;
        out += ' ';
        out += name;
        // Both base64 forms share one alphabet field, so it is repeated after each:
        // base64wide("Q") base64 prints as base64("Q") base64wide("Q").
        if (!m.base64_alphabet.empty()) {
          out += '(';
          AppendDelimited(out, '"', m.base64_alphabet);
          out += ')';
        }
      }
      if (m.xor_) {
        // A bare xor stands for the full range, so xor(0-255) loses its bounds, and xor(3-3)
        // shrinks to xor(3) below.
        if (m.xor_min == 0 && m.xor_max == 255) {
          out += " xor";
        } else if (m.xor_min == m.xor_max) {
          fmt::format_to(it, " xor({})", m.xor_min);
        } else {
          fmt::format_to(it, " xor({}-{})", m.xor_min, m.xor_max);
        }
      }
      break;
    case String::Kind::kRegex:
      AppendDelimited(out, '/', s.value);
      if (s.regex_nocase) out += 'i';
      if (s.regex_dotall) out += 's';
      AppendCommonModifiers(out, m);
      break;
    case String::Kind::kHex:
      out += "{ ";
      AppendHexTokens(out, s.hex);
      out += '}';
      if (m.is_private) out += " private";
      break;
  }
}

// Text keeps its written escapes, but an integer is printed from its value in decimal: 0x10
// becomes 16 and 1KB becomes 1024.
void AppendMeta(std::string& out, const Meta& meta) {
  auto it = std::back_inserter(out);
  switch (meta.kind) {
    case Meta::Kind::kText:
      fmt::format_to(it, "    {} = ", meta.key);
      AppendDelimited(out, '"', meta.text);
      break;
    case Meta::Kind::kInteger:
      fmt::format_to(it, "    {} = {}", meta.key, meta.integer);
      break;
    case Meta::Kind::kBoolean:
      fmt::format_to(it, "    {} = {}", meta.key,
                     meta.boolean ? "true" : "false");
      break;
  }
}

void AppendExpr(std::string& out, const Expr& e);

void AppendJoined(std::string& out, const std::vector<Expr>& items, size_t from,
                  const char* separator) {
  for (size_t i = from; i < items.size(); ++i) {
    if (i > from) out += separator;
    AppendExpr(out, items[i]);
  }
}

// Adds no parentheses for precedence; those of the source are kGroup nodes. A tree built by hand
// needs such a node wherever an operand binds less tightly than its parent, or the text parses to
// another tree. Operands are indexed without a check, so each kind must hold as many as its case
// reads.
void AppendExpr(std::string& out, const Expr& e) {
  auto it = std::back_inserter(out);
  switch (e.kind) {
    case ExprKind::kKeyword:
    case ExprKind::kIdentifier:
      out += e.text;
      break;
    case ExprKind::kInteger:
      fmt::format_to(it, "{}", e.integer);
      break;
    case ExprKind::kFloat:
      AppendFloat(out, e.real);
      break;
    case ExprKind::kText:
      AppendDelimited(out, '"', e.text);
      break;
    case ExprKind::kRegex:
      AppendDelimited(out, '/', e.text);
      if (e.regex_nocase) out += 'i';
      if (e.regex_dotall) out += 's';
      break;
    case ExprKind::kGroup:
      out += '(';
      AppendExpr(out, e.operands[0]);
      out += ')';
      break;
    case ExprKind::kMinus:
      out += '-';
      AppendExpr(out, e.operands[0]);
      break;
    case ExprKind::kBitNot:
      out += '~';
      AppendExpr(out, e.operands[0]);
      break;
    case ExprKind::kNot:
      out += "not ";
      AppendExpr(out, e.operands[0]);
      break;
    case ExprKind::kDefined:
      out += "defined ";
      AppendExpr(out, e.operands[0]);
      break;
    case ExprKind::kOperation:
      for (size_t i = 0; i < e.operands.size(); ++i) {
        if (i > 0) {
          // N operands need N - 1 operators: operators[i - 1] stands between operands i - 1 and i.
          fmt::format_to(it, " {} ", OperatorText(e.operators[i - 1]));
        }
        AppendExpr(out, e.operands[i]);
      }
      break;
    case ExprKind::kRange:
      out += '(';
      AppendExpr(out, e.operands[0]);
      out += "..";
      AppendExpr(out, e.operands[1]);
      out += ')';
      break;
    case ExprKind::kEnumeration:
      out += '(';
      AppendJoined(out, e.operands, 0, ", ");
      out += ')';
      break;
    case ExprKind::kStringIdentifier:
      // An empty name gives the bare "$" of a loop body, as in "for any of them : ($ at 0)".
      fmt::format_to(it, "${}", e.text);
      if (e.position) {
        out += " at ";
        AppendExpr(out, *e.position);
      }
      if (e.range) {
        out += " in ";
        AppendExpr(out, *e.range);
      }
      break;
    case ExprKind::kStringCount:
      fmt::format_to(it, "#{}", e.text);
      if (e.range) {
        out += " in ";
        AppendExpr(out, *e.range);
      }
      break;
    case ExprKind::kStringOffset:
    case ExprKind::kStringLength:
      out += e.kind == ExprKind::kStringOffset ? '@' : '!';
      out += e.text;
      if (e.index) {
        out += '[';
        AppendExpr(out, *e.index);
        out += ']';
      }
      break;
    case ExprKind::kCall:
      // Operand 0 is what is called and arguments start at 1, so a lone operand prints as "f()".
      AppendExpr(out, e.operands[0]);
      out += '(';
      AppendJoined(out, e.operands, 1, ", ");
      out += ')';
      break;
    case ExprKind::kMember:
      AppendExpr(out, e.operands[0]);
      out += '.';
      out += e.text;
      break;
    case ExprKind::kSubscript:
      AppendExpr(out, e.operands[0]);
      out += '[';
      if (e.index) AppendExpr(out, *e.index);
      out += ']';
      break;
    case ExprKind::kPercentage:
      // No blank before the sign: "50%" is a percentage, while the remainder in "10 % 3" is a
      // kOperation with blanks on both sides.
      AppendExpr(out, e.operands[0]);
      out += '%';
      break;
    case ExprKind::kForIn:
      out += "for ";
      // Operands are the quantifier, what is iterated and the body. The body's parentheses are
      // written here, so a body that is itself a kGroup would print doubled ones.
      AppendExpr(out, e.operands[0]);
      out += ' ';
      for (size_t i = 0; i < e.variables.size(); ++i) {
        if (i > 0) out += ',';
        out += e.variables[i];
      }
      out += " in ";
      AppendExpr(out, e.operands[1]);
      out += " : (";
      AppendExpr(out, e.operands[2]);
      out += ')';
      break;
    case ExprKind::kForOf:
      out += "for ";
      AppendExpr(out, e.operands[0]);
      out += " of ";
      AppendExpr(out, e.operands[1]);
      out += " : (";
      AppendExpr(out, e.operands[2]);
      out += ')';
      break;
    case ExprKind::kOf:
      AppendExpr(out, e.operands[0]);
      out += " of ";
      AppendExpr(out, e.operands[1]);
      if (e.range) {
        out += " in ";
        AppendExpr(out, *e.range);
      }
      if (e.position) {
        out += " at ";
        AppendExpr(out, *e.position);
      }
      break;
  }
}

}  // namespace

std::string ConditionText(const Expr& expr) {
  std::string out;
  AppendExpr(out, expr);
  return out;
}

errors::Result<std::string> CanonicalText(const Rule& rule) {
  // The dereference of `rule.condition` near the end depends on this check.
  if (!rule.condition) {
    return errors::Errorf("rule {}: {}", rule.name, errors::W(ErrNoCondition));
  }
  std::string out = fmt::format("rule {} ", rule.name);
  if (!rule.tags.empty()) {
    out += ": ";
    for (const std::string& tag : rule.tags) {
      out += tag;
      out += ' ';
    }
  }
  out += "{\n";
  if (!rule.metas.empty()) {
    out += "  meta:\n";
    for (const Meta& meta : rule.metas) {
      AppendMeta(out, meta);
      out += '\n';
    }
  }
  if (!rule.strings.empty()) {
    out += "  strings:\n";
    for (const String& s : rule.strings) {
      AppendString(out, s);
      out += '\n';
    }
  }
  out += "  condition:\n    ";
  AppendExpr(out, *rule.condition);
  out += "\n}";
  return out;
}

}  // namespace kelto::yara
