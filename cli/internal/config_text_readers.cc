// Small readers for the line-oriented configuration types: properties,
// dotenv, ini, and the assignments and blocks of hcl.
#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "base/text/strutils/parse.h"
#include "base/text/strutils/quote.h"
#include "cli/internal/config_formats.h"

namespace kelto::cli::internal {
namespace {

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  for (char c : text) {
    if (c == '\n') {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  if (!line.empty()) {
    if (line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\f\v");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\f\v");
  return s.substr(b, e - b + 1);
}

// Adds or replaces `key` in a flat mapping under construction.
struct FlatMap {
  std::vector<std::string> keys;
  std::vector<ConfigValue> items;
  void Put(std::string key, ConfigValue value) {
    for (size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] == key) {
        items[i] = std::move(value);
        return;
      }
    }
    keys.push_back(std::move(key));
    items.push_back(std::move(value));
  }
  ConfigValue Build() { return ConfigValue::Map(keys, items); }
};

void AppendUtf8(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Reads four hex digits at s[i..]; false when they are not there.
bool Hex4(const std::string& s, size_t i, uint32_t& r) {
  if (i + 4 > s.size()) return false;
  r = 0;
  for (size_t k = i; k < i + 4; ++k) {
    if (!std::isxdigit(static_cast<unsigned char>(s[k]))) return false;
    char c = s[k];
    r = r * 16 +
        static_cast<uint32_t>(std::isdigit(static_cast<unsigned char>(c))
                                  ? c - '0'
                                  : (std::tolower(c) - 'a' + 10));
  }
  return true;
}

errors::Error LineError(size_t line, const std::string& what) {
  return errors::Errorf("line {}: {}", line, what);
}

}  // namespace

// Java-style properties: "key = value", "key: value" or "key value";
// comments start with "#" or "!"; a trailing backslash continues the line;
// escapes \t \n \r \f \uXXXX, and a backslash before any other character
// stands for that character.
errors::Result<ConfigValue> ParseProperties(const std::string& text) {
  std::vector<std::string> lines = SplitLines(text);
  FlatMap map;
  for (size_t n = 0; n < lines.size(); ++n) {
    size_t first_line = n + 1;
    std::string logical = lines[n];
    size_t start = logical.find_first_not_of(" \t\f");
    if (start == std::string::npos) continue;
    if (logical[start] == '#' || logical[start] == '!') continue;
    logical = logical.substr(start);
    // Continuation lines: an odd number of trailing backslashes.
    auto continues = [](const std::string& s) {
      size_t k = 0;
      while (k < s.size() && s[s.size() - 1 - k] == '\\') ++k;
      return k % 2 == 1;
    };
    while (continues(logical)) {
      logical.pop_back();
      if (++n >= lines.size()) break;
      std::string next = lines[n];
      size_t b = next.find_first_not_of(" \t\f");
      logical += b == std::string::npos ? "" : next.substr(b);
    }
    // Unescapes `s` from position i up to a stop character (for the key).
    auto unescape = [&](size_t& i, bool key) -> errors::Result<std::string> {
      std::string out;
      while (i < logical.size()) {
        char c = logical[i];
        if (key &&
            (c == '=' || c == ':' || c == ' ' || c == '\t' || c == '\f')) {
          break;
        }
        ++i;
        if (c != '\\') {
          out += c;
          continue;
        }
        if (i >= logical.size()) break;
        char e = logical[i++];
        switch (e) {
          case 't':
            out += '\t';
            break;
          case 'n':
            out += '\n';
            break;
          case 'r':
            out += '\r';
            break;
          case 'f':
            out += '\f';
            break;
          case 'u': {
            uint32_t r;
            if (!Hex4(logical, i, r)) {
              return LineError(first_line,
                               "expected four hex digits after \\u");
            }
            i += 4;
            AppendUtf8(out, r);
            break;
          }
          default:
            out += e;
        }
      }
      return out;
    };
    size_t i = 0;
    ASSIGN_OR_RETURN(std::string key, unescape(i, true));
    while (i < logical.size() &&
           (logical[i] == ' ' || logical[i] == '\t' || logical[i] == '\f')) {
      ++i;
    }
    if (i < logical.size() && (logical[i] == '=' || logical[i] == ':')) ++i;
    while (i < logical.size() &&
           (logical[i] == ' ' || logical[i] == '\t' || logical[i] == '\f')) {
      ++i;
    }
    ASSIGN_OR_RETURN(std::string value, unescape(i, false));
    map.Put(std::move(key), ConfigValue::String(std::move(value)));
  }
  return map.Build();
}

// dotenv: "KEY=value" or "KEY: value", optionally behind "export "; values
// in single quotes are taken as they are, values in double quotes know the
// escapes \n \t \r \" \\; an unquoted value ends at " #".
errors::Result<ConfigValue> ParseDotenv(const std::string& text) {
  std::vector<std::string> lines = SplitLines(text);
  FlatMap map;
  for (size_t n = 0; n < lines.size(); ++n) {
    std::string line = Trim(lines[n]);
    if (line.empty() || line[0] == '#') continue;
    if (line.rfind("export ", 0) == 0) line = Trim(line.substr(7));
    size_t sep = line.find_first_of("=:");
    if (sep == std::string::npos || sep == 0) {
      return LineError(n + 1, "expected KEY=VALUE, found a line without a key");
    }
    std::string key = Trim(line.substr(0, sep));
    for (char c : key) {
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' ||
            c == '.' || c == '-')) {
        // Not quoted: a line of a pasted token may look like "abc+d==".
        return LineError(n + 1,
                         "a key may hold only letters, digits, \"_\", \".\" "
                         "and \"-\"");
      }
    }
    std::string rest = Trim(line.substr(sep + 1));
    std::string value;
    if (!rest.empty() && (rest[0] == '\'' || rest[0] == '"')) {
      char q = rest[0];
      size_t i = 1;
      bool closed = false;
      while (i < rest.size()) {
        char c = rest[i++];
        if (c == q) {
          closed = true;
          break;
        }
        if (q == '"' && c == '\\' && i < rest.size()) {
          char e = rest[i++];
          value += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
          continue;
        }
        value += c;
      }
      if (!closed) {
        return LineError(n + 1, std::string("missing closing ") + q +
                                    " in the value of " + key);
      }
      std::string after = Trim(rest.substr(i));
      if (!after.empty() && after[0] != '#') {
        return LineError(n + 1,
                         "unexpected text after the quoted value of " + key);
      }
    } else {
      size_t hash = rest.find(" #");
      value = Trim(hash == std::string::npos ? rest : rest.substr(0, hash));
    }
    map.Put(std::move(key), ConfigValue::String(std::move(value)));
  }
  return map.Build();
}

// ini: "[section]" headers, "key = value" or "key: value"; comments start
// with ";" or "#", also after a blank inside an unquoted value; values in
// double quotes or back quotes lose them. Keys of a section are named
// "section.key"; those before any section (or in [DEFAULT]) by their name.
errors::Result<ConfigValue> ParseIni(const std::string& text) {
  std::vector<std::string> lines = SplitLines(text);
  FlatMap map;
  std::string section;
  for (size_t n = 0; n < lines.size(); ++n) {
    std::string line = Trim(lines[n]);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line[0] == '[') {
      size_t close = line.find(']');
      if (close == std::string::npos) {
        return LineError(n + 1, "missing \"]\" in a section header");
      }
      section = Trim(line.substr(1, close - 1));
      if (section == "DEFAULT") section.clear();
      continue;
    }
    size_t sep = line.find_first_of("=:");
    std::string key = sep == std::string::npos ? "" : Trim(line.substr(0, sep));
    if (key.empty()) {
      return LineError(n + 1,
                       "expected key = value, found a line without a key");
    }
    std::string value = Trim(line.substr(sep + 1));
    if (value.size() >= 2 && (value[0] == '"' || value[0] == '`') &&
        value.back() == value[0]) {
      value = value.substr(1, value.size() - 2);
    } else {
      for (size_t i = 1; i < value.size(); ++i) {
        if ((value[i] == ';' || value[i] == '#') &&
            (value[i - 1] == ' ' || value[i - 1] == '\t')) {
          value = Trim(value.substr(0, i));
          break;
        }
      }
      if (!value.empty() && (value[0] == ';' || value[0] == '#')) value.clear();
    }
    map.Put(section.empty() ? key : section + "." + key,
            ConfigValue::String(std::move(value)));
  }
  return map.Build();
}

namespace {

// A recursive-descent reader for hcl: assignments "key = value" and blocks
// "key [label ...] { ... }" with strings, numbers, truth values, lists,
// objects and heredocs; comments "#", "//" and "/* */". Errors name the key
// whose value is wrong, never the value.
class HclReader {
 public:
  explicit HclReader(const std::string& text) : s_(text) {}

  errors::Result<ConfigValue> File() {
    FlatMap map;
    RETURN_IF_ERROR(Body(map, /*until_brace=*/false, /*level=*/1));
    return map.Build();
  }

 private:
  errors::Error Fail(const std::string& what) {
    return errors::Errorf("line {}: {}", line_, what);
  }

  // The end of a message about the value being read.
  std::string InValue() const { return " in the value of " + key_; }

  // Fails when a mapping or list on `level` would nest too deep.
  errors::Error CheckLevel(size_t level) {
    if (level > static_cast<size_t>(kMaxConfigDepth)) return Fail(TooDeep());
    return errors::OK();
  }

  void Skip() {
    while (p_ < s_.size()) {
      char c = s_[p_];
      if (c == '\n') {
        ++line_;
        ++p_;
      } else if (c == ' ' || c == '\t' || c == '\r') {
        ++p_;
      } else if (c == '#' ||
                 (c == '/' && p_ + 1 < s_.size() && s_[p_ + 1] == '/')) {
        while (p_ < s_.size() && s_[p_] != '\n') ++p_;
      } else if (c == '/' && p_ + 1 < s_.size() && s_[p_ + 1] == '*') {
        p_ += 2;
        while (p_ + 1 < s_.size() && !(s_[p_] == '*' && s_[p_ + 1] == '/')) {
          if (s_[p_] == '\n') ++line_;
          ++p_;
        }
        p_ += 2;
      } else {
        break;
      }
    }
  }

  static bool IdentChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' ||
           c == '-' || c == '.';
  }

  // A key or block label, bare or quoted; empty when there is none.
  errors::Result<std::optional<std::string>> Name() {
    if (p_ < s_.size() && s_[p_] == '"') {
      ASSIGN_OR_RETURN(std::string name, QuotedString(" in a key"));
      return std::optional<std::string>(std::move(name));
    }
    size_t start = p_;
    while (p_ < s_.size() && IdentChar(s_[p_])) ++p_;
    if (p_ == start) return std::optional<std::string>();
    return std::optional<std::string>(s_.substr(start, p_ - start));
  }

  // A string in double quotes; `where` ends the messages about it.
  errors::Result<std::string> QuotedString(const std::string& where) {
    ++p_;  // the opening quote
    std::string out;
    while (p_ < s_.size() && s_[p_] != '"') {
      char c = s_[p_++];
      if (c == '\n') return Fail("newline inside a quoted string" + where);
      if (c != '\\') {
        out += c;
        continue;
      }
      if (p_ >= s_.size()) break;
      char e = s_[p_++];
      switch (e) {
        case 'n':
          out += '\n';
          break;
        case 't':
          out += '\t';
          break;
        case 'r':
          out += '\r';
          break;
        case 'u': {
          uint32_t r;
          if (!Hex4(s_, p_, r)) {
            return Fail("expected four hex digits after \\u" + where);
          }
          p_ += 4;
          AppendUtf8(out, r);
          break;
        }
        default:
          out += e;
      }
    }
    if (p_ >= s_.size()) return Fail("missing closing quote" + where);
    ++p_;
    return out;
  }

  // The statements of a body whose mapping `map` is on `level`.
  errors::Error Body(FlatMap& map, bool until_brace, size_t level) {
    while (true) {
      Skip();
      if (p_ >= s_.size()) {
        if (until_brace)
          return Fail("expected \"}\", found the end of the file");
        return errors::OK();
      }
      if (until_brace && s_[p_] == '}') {
        ++p_;
        return errors::OK();
      }
      ASSIGN_OR_RETURN(std::optional<std::string> key, Name());
      if (!key) return Fail("expected a key, found a line without a key");
      Skip();
      if (p_ < s_.size() && s_[p_] == '=') {
        ++p_;
        Skip();
        std::string outer = std::move(key_);
        key_ = *key;
        ASSIGN_OR_RETURN(ConfigValue value, Value(level));
        key_ = std::move(outer);
        map.Put(std::move(*key), std::move(value));
      } else {
        // A block: labels, then a body; each label nests one level.
        std::vector<std::string> labels;
        while (p_ < s_.size() && s_[p_] != '{') {
          ASSIGN_OR_RETURN(std::optional<std::string> label, Name());
          // A word alone on its line may be a pasted value rather than a
          // key, so it is not named.
          if (!label) {
            return Fail("expected \"=\" or \"{\", found a line without a key");
          }
          labels.push_back(std::move(*label));
          Skip();
        }
        if (p_ >= s_.size()) {
          return Fail("expected \"=\" or \"{\", found a line without a key");
        }
        RETURN_IF_ERROR(CheckLevel(level + 1 + labels.size()));
        ++p_;
        FlatMap inner;
        RETURN_IF_ERROR(Body(inner, true, level + 1 + labels.size()));
        ConfigValue value = inner.Build();
        for (auto it = labels.rbegin(); it != labels.rend(); ++it) {
          value = ConfigValue::Map({*it}, {value});
        }
        map.Put(std::move(*key), std::move(value));
      }
      Skip();
      if (p_ < s_.size() && s_[p_] == ',') ++p_;
    }
  }

  // A value held by a mapping or list on `holder`.
  errors::Result<ConfigValue> Value(size_t holder) {
    if (p_ >= s_.size()) {
      return Fail("expected a value for " + key_ +
                  ", found the end of the file");
    }
    char c = s_[p_];
    if (c == '"') {
      ASSIGN_OR_RETURN(std::string text, QuotedString(InValue()));
      return ConfigValue::String(std::move(text));
    }
    if (c == '<' && s_.compare(p_, 2, "<<") == 0) return Heredoc();
    if (c == '[') {
      RETURN_IF_ERROR(CheckLevel(holder + 1));
      ++p_;
      std::vector<ConfigValue> items;
      while (true) {
        Skip();
        if (p_ < s_.size() && s_[p_] == ']') {
          ++p_;
          return ConfigValue::List(std::move(items));
        }
        ASSIGN_OR_RETURN(ConfigValue item, Value(holder + 1));
        items.push_back(std::move(item));
        Skip();
        if (p_ < s_.size() && s_[p_] == ',') {
          ++p_;
        } else if (p_ >= s_.size() || s_[p_] != ']') {
          return Fail("expected \",\" or \"]\"" + InValue());
        }
      }
    }
    if (c == '{') {
      RETURN_IF_ERROR(CheckLevel(holder + 1));
      ++p_;
      FlatMap inner;
      RETURN_IF_ERROR(Body(inner, true, holder + 1));
      return inner.Build();
    }
    size_t start = p_;
    while (p_ < s_.size() && IdentChar(s_[p_])) ++p_;
    if (p_ < s_.size() && s_[p_] == '+') {
      while (p_ < s_.size() && (IdentChar(s_[p_]) || s_[p_] == '+')) ++p_;
    }
    std::string word = s_.substr(start, p_ - start);
    if (word == "true") return ConfigValue::Bool(true);
    if (word == "false") return ConfigValue::Bool(false);
    if (!word.empty()) {
      if (errors::Result<int64_t> i = strutils::ParseInt(word); i.ok()) {
        return ConfigValue::Int(*i);
      }
      char* end = nullptr;
      double d = std::strtod(word.c_str(), &end);
      if (end != nullptr && *end == '\0' &&
          (std::isdigit(static_cast<unsigned char>(word[0])) ||
           word[0] == '-' || word[0] == '.')) {
        return ConfigValue::Float(d);
      }
    }
    return Fail("expected a value for " + key_);
  }

  errors::Result<ConfigValue> Heredoc() {
    p_ += 2;
    bool indented = p_ < s_.size() && s_[p_] == '-';
    if (indented) ++p_;
    size_t start = p_;
    while (p_ < s_.size() && IdentChar(s_[p_])) ++p_;
    std::string marker = s_.substr(start, p_ - start);
    if (marker.empty() || p_ >= s_.size() || s_[p_] != '\n') {
      return Fail("expected a heredoc marker and a newline after \"<<\"" +
                  InValue());
    }
    ++p_;
    ++line_;
    std::string out;
    while (p_ < s_.size()) {
      size_t end = s_.find('\n', p_);
      std::string line = s_.substr(
          p_, end == std::string::npos ? std::string::npos : end - p_);
      p_ = end == std::string::npos ? s_.size() : end + 1;
      std::string t = indented ? Trim(line) : line;
      if (t == marker) return ConfigValue::String(out);
      ++line_;
      out += line + "\n";
    }
    return Fail("missing heredoc end marker" + InValue());
  }

  const std::string& s_;
  size_t p_ = 0;
  size_t line_ = 1;
  std::string key_;  // the key whose value is being read
};

}  // namespace

errors::Result<ConfigValue> ParseHcl(const std::string& text) {
  return HclReader(text).File();
}

std::string TooDeep() {
  return "nesting deeper than " + std::to_string(kMaxConfigDepth) + " levels";
}

}  // namespace kelto::cli::internal
