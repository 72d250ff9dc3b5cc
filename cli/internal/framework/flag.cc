/*
 * Registers typed flags, turns text into their values, hands the values back by type and lays out
 * the help table. The typed builders of FlagSet all go through Add, which places the flag in the
 * owning list and in the maps of plain pointers that lookups use. Text enters through Flag::Set,
 * where the kind fixed at construction picks the parser, and leaves through the typed getters,
 * which check that kind before they open the variant. ParseDuration keeps no state and depends on
 * its input alone.
 */
#include "cli/internal/framework/flag.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <utility>

#include "base/text/strutils/duration.h"
#include "base/text/strutils/parse.h"
#include "base/text/strutils/quote.h"

namespace kelto::cli::framework {
namespace {

using std::chrono::nanoseconds;

std::string KindName(FlagKind kind) {
  switch (kind) {
    case FlagKind::kString:
      return "string";
    case FlagKind::kBool:
      return "bool";
    case FlagKind::kInt:
      return "int";
    case FlagKind::kInt64:
      return "int64";
    case FlagKind::kDuration:
      return "duration";
  }
  // Reached only when `kind` holds a number outside the enum, since each enumerator returns above.
  return "unknown";
}

std::string ValueText(const FlagValue& value) {
  if (const auto* s = std::get_if<std::string>(&value)) return *s;
  if (const auto* b = std::get_if<bool>(&value)) return *b ? "true" : "false";
  if (const auto* i = std::get_if<int64_t>(&value)) return std::to_string(*i);
  return strutils::FormatDuration(std::get<nanoseconds>(value));
}

// Ends the process instead of reporting an error, so Add needs no failure path and its callers can
// chain Mark calls on the reference they get.
[[noreturn]] void Misuse(const std::string& message) {
  std::fprintf(stderr, "command framework misuse: %s\n", message.c_str());
  std::abort();
}

}  // namespace

// The default is copied before the parameter is moved into `value_`. Members are initialized in
// the order the class declares them, so `default_` must stay declared ahead of `value_`, or it
// would copy a moved-from value.
Flag::Flag(std::string name, std::string shorthand, std::string usage,
           FlagKind kind, FlagValue default_value)
    : name_(std::move(name)),
      shorthand_(std::move(shorthand)),
      usage_(std::move(usage)),
      kind_(kind),
      default_(default_value),
      value_(std::move(default_value)) {}

std::string Flag::TypeName() const { return KindName(kind_); }

std::string Flag::ValueString() const { return ValueText(value_); }

std::string Flag::DefaultString() const { return ValueText(default_); }

// Each case stores the variant alternative that belongs to the kind, which the typed getters rely
// on. A parse error returns from inside the case, so the old value and the changed mark stay as
// they were.
errors::Error Flag::Set(std::string_view text) {
  switch (kind_) {
    case FlagKind::kString:
      value_ = std::string(text);
      break;
    case FlagKind::kBool: {
      ASSIGN_OR_RETURN(bool b, strutils::ParseBool(text));
      value_ = b;
      break;
    }
    case FlagKind::kInt:
    case FlagKind::kInt64: {
      ASSIGN_OR_RETURN(int64_t i, strutils::ParseInt(text));
      value_ = i;
      break;
    }
    case FlagKind::kDuration: {
      ASSIGN_OR_RETURN(nanoseconds d, ParseDuration(text));
      value_ = d;
      break;
    }
  }
  // Set even when the text equals the default: the mark records that a value was given, not that
  // it differs.
  changed_ = true;
  return errors::OK();
}

Flag& Flag::MarkRequired() {
  required_ = true;
  return *this;
}

Flag& Flag::MarkFilename(std::vector<std::string> extensions) {
  hint_ = CompletionHint::kFile;
  extensions_ = std::move(extensions);
  return *this;
}

// A flag holds one hint at a time. Extensions left by an earlier MarkFilename are dropped, as they
// have no meaning for directories.
Flag& Flag::MarkDirname() {
  hint_ = CompletionHint::kDirectory;
  extensions_.clear();
  return *this;
}

Flag& Flag::MarkChoices(std::vector<std::string> choices) {
  hint_ = CompletionHint::kChoices;
  extensions_.clear();
  choices_ = std::move(choices);
  return *this;
}

std::string Flag::DisplayName() const {
  if (shorthand_.empty()) return "--" + name_;
  return fmt::format("-{}, --{}", shorthand_, name_);
}

// Takes ownership and returns a reference that stays valid as long as the set does. All checks on
// the name come before the maps are touched, because a plain assignment to an existing key would
// silently redirect it to the new flag.
Flag& FlagSet::Add(std::unique_ptr<Flag> flag) {
  if (flag->name().empty()) Misuse("flag without a name");
  if (by_name_.count(flag->name()) != 0) {
    Misuse(fmt::format("flag redefined: {}", flag->name()));
  }
  if (!flag->shorthand().empty()) {
    // The size counts bytes, so a letter that takes several bytes in UTF-8 is refused too.
    if (flag->shorthand().size() != 1) {
      Misuse(fmt::format("flag shorthand {} is more than one letter",
                         strutils::Quote(flag->shorthand())));
    }
    if (by_short_.count(flag->shorthand()) != 0) {
      Misuse(fmt::format("flag shorthand redefined: {}", flag->shorthand()));
    }
    // The maps point at the heap object itself, which stays put when `flags_` grows and moves its
    // unique_ptrs.
    by_short_[flag->shorthand()] = flag.get();
  }
  by_name_[flag->name()] = flag.get();
  // Comes last, since `flag` is null after the move and the lines above still read through it.
  flags_.push_back(std::move(flag));
  return *flags_.back();
}

Flag& FlagSet::String(std::string name, std::string shorthand, std::string def,
                      std::string usage) {
  return Add(std::make_unique<Flag>(std::move(name), std::move(shorthand),
                                    std::move(usage), FlagKind::kString,
                                    std::move(def)));
}

Flag& FlagSet::Bool(std::string name, std::string shorthand, bool def,
                    std::string usage) {
  return Add(std::make_unique<Flag>(std::move(name), std::move(shorthand),
                                    std::move(usage), FlagKind::kBool, def));
}

Flag& FlagSet::Int(std::string name, std::string shorthand, int64_t def,
                   std::string usage) {
  return Add(std::make_unique<Flag>(std::move(name), std::move(shorthand),
                                    std::move(usage), FlagKind::kInt, def));
}

Flag& FlagSet::Int64(std::string name, std::string shorthand, int64_t def,
                     std::string usage) {
  return Add(std::make_unique<Flag>(std::move(name), std::move(shorthand),
                                    std::move(usage), FlagKind::kInt64, def));
}

Flag& FlagSet::Duration(std::string name, std::string shorthand,
                        nanoseconds def, std::string usage) {
  return Add(std::make_unique<Flag>(std::move(name), std::move(shorthand),
                                    std::move(usage), FlagKind::kDuration,
                                    def));
}

// The map's transparent comparator (std::less<>) lets the string_view be searched for without
// building a std::string.
Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = by_name_.find(name);
  return it == by_name_.end() ? nullptr : it->second;
}

Flag* FlagSet::LookupShort(std::string_view shorthand) const {
  auto it = by_short_.find(shorthand);
  return it == by_short_.end() ? nullptr : it->second;
}

errors::Error FlagSet::Set(std::string_view name, std::string_view value) {
  Flag* flag = Lookup(name);
  if (flag == nullptr) {
    return errors::Errorf("flag accessed but not defined: {}", name);
  }
  return flag->Set(value);
}

namespace {

// Shared gate of the typed getters: finds the flag and compares its kind with those accepted. Once
// it succeeds, the getter's std::get matches the alternative that the builders and Flag::Set store
// for that kind. `wanted` serves the error text only.
errors::Result<const Flag*> Typed(const FlagSet& set, std::string_view name,
                                  std::initializer_list<FlagKind> kinds,
                                  const char* wanted) {
  const Flag* flag = set.Lookup(name);
  if (flag == nullptr) {
    return errors::Errorf("flag accessed but not defined: {}", name);
  }
  if (std::find(kinds.begin(), kinds.end(), flag->kind()) == kinds.end()) {
    return errors::Errorf("trying to get {} value of flag of type {}", wanted,
                          flag->TypeName());
  }
  return flag;
}

}  // namespace

errors::Result<std::string> FlagSet::GetString(std::string_view name) const {
  ASSIGN_OR_RETURN(const Flag* flag,
                   Typed(*this, name, {FlagKind::kString}, "string"));
  return std::get<std::string>(flag->value());
}

errors::Result<bool> FlagSet::GetBool(std::string_view name) const {
  ASSIGN_OR_RETURN(const Flag* flag,
                   Typed(*this, name, {FlagKind::kBool}, "bool"));
  return std::get<bool>(flag->value());
}

// Refuses a kInt64 flag although both kinds hold an int64_t, so a flag must be read with the
// getter that matches its builder.
errors::Result<int64_t> FlagSet::GetInt(std::string_view name) const {
  ASSIGN_OR_RETURN(const Flag* flag,
                   Typed(*this, name, {FlagKind::kInt}, "int"));
  return std::get<int64_t>(flag->value());
}

errors::Result<int64_t> FlagSet::GetInt64(std::string_view name) const {
  ASSIGN_OR_RETURN(const Flag* flag,
                   Typed(*this, name, {FlagKind::kInt64}, "int64"));
  return std::get<int64_t>(flag->value());
}

errors::Result<nanoseconds> FlagSet::GetDuration(std::string_view name) const {
  ASSIGN_OR_RETURN(const Flag* flag,
                   Typed(*this, name, {FlagKind::kDuration}, "duration"));
  return std::get<nanoseconds>(flag->value());
}

bool FlagSet::Changed(std::string_view name) const {
  const Flag* flag = Lookup(name);
  return flag != nullptr && flag->changed();
}

std::vector<Flag*> FlagSet::Flags() const {
  std::vector<Flag*> out;
  out.reserve(flags_.size());
  for (const auto& f : flags_) out.push_back(f.get());
  return out;
}

// The order comes from walking `by_name_`, whose keys are sorted bytewise; capitals therefore
// precede small letters in ASCII.
std::vector<Flag*> FlagSet::SortedFlags() const {
  std::vector<Flag*> out;
  out.reserve(by_name_.size());
  for (const auto& [name, flag] : by_name_) out.push_back(flag);
  return out;
}

namespace {

// The value's name in a help line and the usage text without the quotes
// around it: a word in back quotes in the usage names the value
// ("config `type`" shows as "--type type   config type").
std::pair<std::string, std::string> UnquoteUsage(const Flag& flag) {
  const std::string& usage = flag.usage();
  size_t open = usage.find('`');
  if (open != std::string::npos) {
    size_t close = usage.find('`', open + 1);
    // A single back quote names nothing, and the usage is then shown as written, quote included.
    if (close != std::string::npos) {
      std::string name = usage.substr(open + 1, close - open - 1);
      std::string text = usage.substr(0, open) + name + usage.substr(close + 1);
      return {name, text};
    }
  }
  // Without a quoted word the kind supplies the name. A truth-value flag gets none, as it can
  // stand alone, and an int64 flag is shown as plain "int".
  switch (flag.kind()) {
    case FlagKind::kBool:
      return {"", usage};
    case FlagKind::kInt64:
      return {"int", usage};
    default:
      return {flag.TypeName(), usage};
  }
}

// Tells whether the help line leaves out its "(default ...)" part: true for empty text, false, 0
// and a zero length of time.
bool DefaultIsZero(const Flag& flag) {
  const FlagValue& v = flag.default_value();
  if (const auto* s = std::get_if<std::string>(&v)) return s->empty();
  if (const auto* b = std::get_if<bool>(&v)) return !*b;
  if (const auto* i = std::get_if<int64_t>(&v)) return *i == 0;
  return std::get<nanoseconds>(v).count() == 0;
}

}  // namespace

// Works in two passes, because the usage column depends on the longest head and is known only
// after all heads are built. No flags give an empty string.
std::string FlagUsages(const std::vector<const Flag*>& flags) {
  struct Line {
    std::string head;
    std::string text;
  };
  std::vector<Line> lines;
  size_t width = 0;
  for (const Flag* flag : flags) {
    Line line;
    if (!flag->shorthand().empty()) {
      line.head = fmt::format("  -{}, --{}", flag->shorthand(), flag->name());
    } else {
      // Six blanks match the width of "  -x, ", so long names line up with or without a short
      // form.
      line.head = fmt::format("      --{}", flag->name());
    }
    auto [value_name, text] = UnquoteUsage(*flag);
    if (!value_name.empty()) line.head += " " + value_name;
    width = std::max(width, line.head.size());
    line.text = text;
    if (!DefaultIsZero(*flag)) {
      if (flag->kind() == FlagKind::kString) {
        line.text += fmt::format(" (default {})",
                                 strutils::Quote(flag->DefaultString()));
      } else {
        line.text += fmt::format(" (default {})", flag->DefaultString());
      }
    }
    lines.push_back(std::move(line));
  }
  std::string out;
  for (const Line& line : lines) {
    // The longest head gets three blanks and shorter ones more: with a width of 26, a head of 20
    // characters is followed by 9.
    std::string spacing(width - line.head.size() + 3, ' ');
    std::string text;
    for (char c : line.text) {
      text += c;
      // Continuation lines of a usage start in the same column as its first line, which is the
      // width plus three.
      if (c == '\n') text += std::string(width + 3, ' ');
    }
    out += line.head + spacing + text + "\n";
  }
  return out;
}

// Each round of the loop consumes one number with its unit and adds it to `total` in nanoseconds,
// so "1h2m3s" takes three rounds. The sign is removed first and applied at the end to the whole
// sum. Units may repeat or come in any order.
errors::Result<nanoseconds> ParseDuration(std::string_view text) {
  const std::string quoted = strutils::Quote(text);
  auto invalid = [&] { return errors::Errorf("invalid duration {}", quoted); };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // The one number allowed without a unit; the sign is gone by now, so "-0" passes as well, while
  // "00" goes on and fails for its missing unit.
  if (s == "0") return nanoseconds(0);
  if (s.empty()) return invalid();
  // The magnitude of the smallest int64_t, one more than the largest. Sums are kept unsigned up to
  // this bound so that the most negative duration can still be read.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    // The whole part.
    uint64_t whole = 0;
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // Tested before the multiplication, so that `whole * 10` plus a digit fits in 64 bits; the
      // test after it catches the last few values above the limit.
      if (whole > (kLimit - 1) / 10) return invalid();
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      if (whole > kLimit) return invalid();
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    // The fraction.
    uint64_t fraction = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflowed = false;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; ++j) {
        // Digits beyond what `fraction` can hold are consumed but ignored. They only add
        // precision, so a long fraction is cut short rather than refused.
        if (overflowed) continue;
        if (fraction > (std::numeric_limits<int64_t>::max() - 9) / 10) {
          overflowed = true;
          continue;
        }
        fraction = fraction * 10 + static_cast<uint64_t>(s[j] - '0');
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // Digits are needed on at least one side of the point: "1.s" and ".5s" pass, ".s" does not.
    if (!pre && !post) return invalid();
    // The unit.
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    // The unit runs up to the next digit or point, so "ms" is taken whole and never read as "m"
    // with a rest.
    if (u == 0) {
      return errors::Errorf("missing unit in duration {}", quoted);
    }
    std::string_view unit_text = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t unit = 0;
    // Unicode has two code points that look like the micro sign, and both are accepted in their
    // UTF-8 bytes.
    if (unit_text == "ns") {
      unit = 1;
    } else if (unit_text == "us" || unit_text == "\xc2\xb5s" ||
               unit_text == "\xce\xbcs") {
      unit = 1000;
    } else if (unit_text == "ms") {
      unit = 1000 * 1000;
    } else if (unit_text == "s") {
      unit = 1000 * 1000 * 1000;
    } else if (unit_text == "m") {
      unit = uint64_t{60} * 1000 * 1000 * 1000;
    } else if (unit_text == "h") {
      unit = uint64_t{3600} * 1000 * 1000 * 1000;
    } else {
      return errors::Errorf("unknown unit {} in duration {}",
                            strutils::Quote(unit_text), quoted);
    }
    // Dividing the limit avoids overflow in the product. For hours the quotient is 2562047, so
    // "9999999999h" stops here.
    if (whole > kLimit / unit) return invalid();
    uint64_t v = whole * unit;
    // For "1.5s" `fraction` is 5 and `scale` 10, which adds 5 * (1000000000 / 10) = 500000000 to
    // the whole second. The cast drops what is left below a nanosecond.
    if (fraction > 0) {
      v += static_cast<uint64_t>(static_cast<double>(fraction) *
                                 (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    total += v;
    if (total > kLimit) return invalid();
  }
  // Negated while unsigned, where 2^63 is representable; negating it as an int64_t would overflow.
  if (negative) return nanoseconds(static_cast<int64_t>(0 - total));
  // 2^63 itself is valid only with a minus sign.
  if (total > kLimit - 1) return invalid();
  return nanoseconds(static_cast<int64_t>(total));
}

}  // namespace kelto::cli::framework
