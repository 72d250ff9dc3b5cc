// The readers of configuration files: json, yaml and toml through their
// libraries, and the dispatch by type.
#include <toml++/toml.h>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/parser.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string_view>

#include "base/text/strutils/fold.h"
#include "base/text/strutils/parse.h"
#include "base/text/strutils/quote.h"
#include "cli/internal/config_formats.h"

namespace kelto::cli {
namespace {

// Lower-cases the keys of every mapping; on duplicate keys the later one
// wins.
ConfigValue Insensitive(const ConfigValue& v) {
  if (v.kind() == ConfigValue::Kind::kList) {
    std::vector<ConfigValue> items;
    for (const ConfigValue& item : v.items())
      items.push_back(Insensitive(item));
    return ConfigValue::List(std::move(items));
  }
  if (v.kind() != ConfigValue::Kind::kMap) return v;
  std::vector<std::string> keys;
  std::vector<ConfigValue> items;
  for (size_t i = 0; i < v.keys().size(); ++i) {
    std::string key = strutils::ToLowerAscii(v.keys()[i]);
    ConfigValue item = Insensitive(v.items()[i]);
    auto it = std::find(keys.begin(), keys.end(), key);
    if (it != keys.end()) {
      items[static_cast<size_t>(it - keys.begin())] = std::move(item);
    } else {
      keys.push_back(std::move(key));
      items.push_back(std::move(item));
    }
  }
  return ConfigValue::Map(std::move(keys), std::move(items));
}

// "line L, column C" of the byte at `offset` (columns count bytes from 1).
std::string TextPosition(const std::string& text, size_t offset) {
  size_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format("line {}, column {}", line, offset - line_start + 1);
}

// Where the arrays and objects of the JSON text first nest deeper than
// kMaxConfigDepth, or OK. The library builds any depth, but turning it into
// values and freeing them recurses, so the depth is measured first.
// Brackets inside strings do not count; the parser stops at a malformed
// string no later than this scan, so it never sees deeper nesting.
errors::Error JsonDepth(const std::string& text) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxConfigDepth) {
        return errors::Errorf("{}: {}", TextPosition(text, i),
                              internal::TooDeep());
      }
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return errors::OK();
}

// The parser's first error, in its own words less the text it last read
// (which may be part of a value).
class JsonErrorSax : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit JsonErrorSax(const std::string& text) : text_(text) {}
  const std::string& message() const { return message_; }

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }

  bool parse_error(std::size_t position, const std::string& last_token,
                   const nlohmann::detail::exception& ex) override {
    if (ex.id == 406) {
      // A number beyond the range of a double; the library's text quotes
      // the number.
      // `position` counts the bytes read, the number's last one included.
      message_ = "parse error at " +
                 TextPosition(text_, position == 0 ? 0 : position - 1) +
                 ": number out of range";
      return false;
    }
    std::string what = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (size_t pos = what.find("] "); pos != std::string::npos) {
      what = what.substr(pos + 2);
    }
    const std::string read = "; last read: '" + last_token + "'";
    if (size_t pos = what.find(read); pos != std::string::npos) {
      what.erase(pos, read.size());
    }
    message_ = what;
    return false;
  }

 private:
  const std::string& text_;
  std::string message_;
};

// JSON: numbers are floating point, whatever their text.
ConfigValue FromJson(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::string:
      return ConfigValue::String(j.get<std::string>());
    case nlohmann::json::value_t::boolean:
      return ConfigValue::Bool(j.get<bool>());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return ConfigValue::Float(j.get<double>());
    case nlohmann::json::value_t::array: {
      std::vector<ConfigValue> items;
      for (const auto& e : j) items.push_back(FromJson(e));
      return ConfigValue::List(std::move(items));
    }
    case nlohmann::json::value_t::object: {
      std::vector<std::string> keys;
      std::vector<ConfigValue> items;
      for (const auto& [k, e] : j.items()) {
        keys.push_back(k);
        items.push_back(FromJson(e));
      }
      return ConfigValue::Map(std::move(keys), std::move(items));
    }
    default:
      return ConfigValue();
  }
}

errors::Result<ConfigValue> ParseJson(const std::string& text) {
  RETURN_IF_ERROR(JsonDepth(text));
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) {
    // Parse again for the position and kind of the fault, without building
    // anything and without exceptions.
    JsonErrorSax sax(text);
    nlohmann::json::sax_parse(text, &sax);
    if (sax.message().empty()) return errors::New("invalid JSON");
    return errors::New(sax.message());
  }
  if (!j.is_object()) {
    return errors::Errorf("expected a JSON object at the top, found {}",
                          j.type_name());
  }
  return FromJson(j);
}

std::string YamlPosition(const YAML::Mark& mark) {
  return fmt::format("line {}, column {}", mark.line + 1, mark.column + 1);
}

// Where the last scalar of the first document starts.
class LastScalar : public YAML::EventHandler {
 public:
  const std::optional<YAML::Mark>& mark() const { return mark_; }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                const std::string&) override {
    mark_ = mark;
  }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}

 private:
  std::optional<YAML::Mark> mark_;
};

}  // namespace

namespace internal {

// A quoted scalar that is never closed: the library reports it only when
// the text ends inside it without a line break; after a line break it ends
// the scalar there without a word, and the scalar holds every line after
// its opening quote. Such a scalar runs to the end of the text, so it is the
// last one of the document (the first, the only one read): the library's
// events say where that one starts, and the text after it is searched for a
// closing quote by the library's rules (\ escapes the next character
// between double quotes, '' is a quote between single quotes).
errors::Error CheckYamlQuotes(const std::string& text) {
  if (text.find_first_of("\"'") == std::string::npos) return errors::OK();
  // The library's positions count bytes of the text when it reads it as
  // UTF-8, after a byte order mark; it reads UTF-16 or UTF-32 when the first
  // bytes hold a zero or start another mark.
  auto byte = [&](size_t i) {
    return i < text.size() ? static_cast<unsigned char>(text[i]) : 1;
  };
  if (byte(0) == 0 || byte(0) == 0xFE || byte(0) == 0xFF || byte(1) == 0) {
    return errors::OK();
  }
  size_t p = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;

  LastScalar last;
  try {
    std::istringstream in(text);
    YAML::Parser parser(in);
    parser.HandleNextDocument(last);
  } catch (const YAML::Exception&) {
    // Reported by the reader's own parse.
    return errors::OK();
  }
  if (!last.mark()) return errors::OK();
  p += static_cast<size_t>(last.mark()->pos);
  int line = last.mark()->line;
  int column = last.mark()->column;
  auto advance = [&] {
    if (text[p] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
    ++p;
  };
  // The mark is that of the node's tag and anchor, when it has them; they
  // are followed by blanks, line breaks or comments.
  while (p < text.size()) {
    char c = text[p];
    if (c == '!' || c == '&') {
      while (p < text.size() && std::string_view(" \t\r\n").find(text[p]) ==
                                    std::string_view::npos) {
        advance();
      }
    } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      advance();
    } else if (c == '#') {
      while (p < text.size() && text[p] != '\n') advance();
    } else {
      break;
    }
  }
  if (p >= text.size() || (text[p] != '"' && text[p] != '\'')) {
    return errors::OK();
  }
  const char quote = text[p];
  for (size_t i = p + 1; i < text.size(); ++i) {
    if (quote == '"' && text[i] == '\\') {
      ++i;
    } else if (text[i] == quote) {
      if (quote == '\'' && i + 1 < text.size() && text[i + 1] == '\'') {
        ++i;
      } else {
        return errors::OK();
      }
    }
  }
  return errors::Errorf("line {}, column {}: unterminated quoted scalar",
                        line + 1, column + 1);
}

}  // namespace internal

namespace {

// `key` names the mapping entry that holds `node`, for errors; `depth` is
// the level a mapping or list at `node` would have. `budget` is the number
// of values still to be made: an alias is expanded wherever it is used, so
// a few lines of aliases of aliases could stand for billions of values.
errors::Result<ConfigValue> FromYaml(const YAML::Node& node,
                                     const std::string& key, int depth,
                                     size_t& budget) {
  if ((node.IsMap() || node.IsSequence()) && depth > kMaxConfigDepth) {
    return errors::Errorf("{}: {}", YamlPosition(node.Mark()),
                          internal::TooDeep());
  }
  if (budget == 0) {
    return errors::Errorf("{}: aliases expand to too many values",
                          YamlPosition(node.Mark()));
  }
  --budget;
  switch (node.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      return ConfigValue();
    case YAML::NodeType::Scalar: {
      const std::string& tag = node.Tag();
      const std::string& text = node.Scalar();
      if (tag == "?") return internal::ResolvePlainYamlScalar(text);
      if (tag == "!" || tag == "tag:yaml.org,2002:str") {
        return ConfigValue::String(text);
      }
      ConfigValue resolved = internal::ResolvePlainYamlScalar(text);
      auto want = [&](ConfigValue::Kind k) { return resolved.kind() == k; };
      if ((tag == "tag:yaml.org,2002:int" && want(ConfigValue::Kind::kInt)) ||
          (tag == "tag:yaml.org,2002:bool" && want(ConfigValue::Kind::kBool)) ||
          (tag == "tag:yaml.org,2002:null" && want(ConfigValue::Kind::kNull))) {
        return resolved;
      }
      if (tag == "tag:yaml.org,2002:float") {
        if (want(ConfigValue::Kind::kFloat)) return resolved;
        if (want(ConfigValue::Kind::kInt)) {
          return ConfigValue::Float(static_cast<double>(resolved.int_value()));
        }
      }
      return errors::Errorf("{}: cannot decode the value of {} as {}",
                            YamlPosition(node.Mark()), key, tag);
    }
    case YAML::NodeType::Sequence: {
      std::vector<ConfigValue> items;
      for (const YAML::Node& e : node) {
        ASSIGN_OR_RETURN(ConfigValue item, FromYaml(e, key, depth + 1, budget));
        items.push_back(std::move(item));
      }
      return ConfigValue::List(std::move(items));
    }
    case YAML::NodeType::Map: {
      std::vector<std::string> keys;
      std::vector<ConfigValue> items;
      for (const auto& kv : node) {
        if (!kv.first.IsScalar()) {
          return errors::Errorf("{}: a mapping key must be a scalar",
                                YamlPosition(kv.first.Mark()));
        }
        std::string name = kv.first.Scalar();
        if (std::find(keys.begin(), keys.end(), name) != keys.end()) {
          return errors::Errorf("{}: mapping key {} already defined",
                                YamlPosition(kv.first.Mark()),
                                strutils::Quote(name));
        }
        ASSIGN_OR_RETURN(ConfigValue item,
                         FromYaml(kv.second, name, depth + 1, budget));
        keys.push_back(std::move(name));
        items.push_back(std::move(item));
      }
      return ConfigValue::Map(std::move(keys), std::move(items));
    }
  }
  return ConfigValue();
}

errors::Result<ConfigValue> ParseYaml(const std::string& text) {
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::DeepRecursion& e) {
    // The library's own guard, with a message of its own ("bad file").
    return errors::Errorf("{}: {}", YamlPosition(e.mark), internal::TooDeep());
  } catch (const YAML::Exception& e) {
    return errors::Errorf("{}: {}", YamlPosition(e.mark), e.msg);
  }
  RETURN_IF_ERROR(internal::CheckYamlQuotes(text));
  if (!root.IsDefined() || root.IsNull()) return ConfigValue::Map({}, {});
  if (!root.IsMap()) {
    return errors::Errorf("{}: expected a mapping at the top of the file",
                          YamlPosition(root.Mark()));
  }
  // Without aliases a file holds fewer values than bytes; some reuse of
  // aliases beyond that is fine.
  size_t budget = text.size() + 100000;
  return FromYaml(root, "", 1, budget);
}

// Measures how deep the tables and arrays of a TOML text nest, before the
// library parses it: the library makes a table for every part of a dotted
// key or table header, without a limit of its own, and frees them
// recursively. The scan follows the structure only (headers, keys, arrays,
// inline tables, strings and comments); where it meets a fault it steps on,
// and the library, which stops at the first fault, reports it.
class TomlDepth {
 public:
  explicit TomlDepth(const std::string& s) : s_(s) {}

  // OK, or where the nesting first passes kMaxConfigDepth.
  errors::Error Check() {
    size_t table = 1;  // the level of the table that the last header opened
    while (true) {
      SkipBlank(/*newlines=*/true);
      if (p_ >= s_.size()) return errors::OK();
      if (s_[p_] == '[') {
        bool array = s_.compare(p_, 2, "[[") == 0;
        size_t start = p_;
        p_ += array ? 2 : 1;
        // [a.b] is table b on level 3; [[a.b]] is a list on level 3 whose
        // last element is a table on level 4.
        table = 1 + KeyParts() + (array ? 1 : 0);
        if (table > kMaxConfigDepth) return TooDeepAt(start);
      } else {
        size_t start = p_;
        RETURN_IF_ERROR(KeyValue(table));
        if (p_ == start) ++p_;
      }
      SkipLine();
    }
  }

 private:
  errors::Error TooDeepAt(size_t offset) const {
    return errors::Errorf("line {}, column {}: {}", line_,
                          offset - line_start_ + 1, internal::TooDeep());
  }

  void Newline() {
    ++line_;
    line_start_ = p_;
  }

  // Blanks, and with `newlines` also line ends and comments.
  void SkipBlank(bool newlines) {
    while (p_ < s_.size()) {
      char c = s_[p_];
      if (c == ' ' || c == '\t' || (newlines && c == '\r')) {
        ++p_;
      } else if (newlines && c == '\n') {
        ++p_;
        Newline();
      } else if (newlines && c == '#') {
        while (p_ < s_.size() && s_[p_] != '\n') ++p_;
      } else {
        break;
      }
    }
  }

  void SkipLine() {
    while (p_ < s_.size() && s_[p_] != '\n') ++p_;
  }

  // A string in quotes `q`; three quotes open a string of several lines.
  void SkipString(char q) {
    bool basic = q == '"';
    const std::string triple(3, q);
    if (s_.compare(p_, 3, triple) == 0) {
      p_ += 3;
      while (p_ < s_.size() && s_.compare(p_, 3, triple) != 0) {
        if (basic && s_[p_] == '\\') ++p_;
        if (p_ < s_.size() && s_[p_] == '\n') {
          ++p_;
          Newline();
        } else {
          ++p_;
        }
      }
      p_ = std::min(p_ + 3, s_.size());
      // Up to two more quotes belong to the string.
      for (int i = 0; i < 2 && p_ < s_.size() && s_[p_] == q; ++i) ++p_;
      return;
    }
    ++p_;
    while (p_ < s_.size() && s_[p_] != q && s_[p_] != '\n') {
      if (basic && s_[p_] == '\\' && p_ + 1 < s_.size() && s_[p_ + 1] != '\n') {
        ++p_;
      }
      ++p_;
    }
    if (p_ < s_.size() && s_[p_] == q) ++p_;
  }

  static bool BareKeyChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
  }

  // The number of parts of the dotted key at the current position.
  size_t KeyParts() {
    size_t parts = 0;
    while (true) {
      SkipBlank(/*newlines=*/false);
      if (p_ >= s_.size()) return parts;
      if (s_[p_] == '"' || s_[p_] == '\'') {
        SkipString(s_[p_]);
      } else {
        size_t start = p_;
        while (p_ < s_.size() && BareKeyChar(s_[p_])) ++p_;
        if (p_ == start) return parts;
      }
      ++parts;
      SkipBlank(/*newlines=*/false);
      if (p_ >= s_.size() || s_[p_] != '.') return parts;
      ++p_;
    }
  }

  // "key = value" in a table on level `level`: a.b.c = 1 puts tables a and
  // b on the next two levels and the value into b.
  errors::Error KeyValue(size_t level) {
    size_t start = p_;
    size_t parts = KeyParts();
    if (parts == 0) return errors::OK();
    size_t holder = level + parts - 1;
    if (holder > kMaxConfigDepth) return TooDeepAt(start);
    SkipBlank(/*newlines=*/false);
    if (p_ >= s_.size() || s_[p_] != '=') return errors::OK();
    ++p_;
    SkipBlank(/*newlines=*/false);
    return Value(holder);
  }

  // A value held by a table or array on level `holder`.
  errors::Error Value(size_t holder) {
    if (p_ >= s_.size()) return errors::OK();
    char c = s_[p_];
    if (c == '"' || c == '\'') {
      SkipString(c);
      return errors::OK();
    }
    if (c == '[' || c == '{') {
      if (holder + 1 > kMaxConfigDepth) return TooDeepAt(p_);
      ++p_;
      char close = c == '[' ? ']' : '}';
      while (true) {
        SkipBlank(/*newlines=*/true);
        if (p_ >= s_.size()) return errors::OK();
        if (s_[p_] == close) {
          ++p_;
          return errors::OK();
        }
        if (s_[p_] == ',') {
          ++p_;
          continue;
        }
        size_t before = p_;
        RETURN_IF_ERROR(c == '[' ? Value(holder + 1) : KeyValue(holder + 1));
        if (p_ == before) ++p_;
      }
    }
    // A number, truth value, date or time: up to the next delimiter.
    while (p_ < s_.size() && s_[p_] != ',' && s_[p_] != ']' && s_[p_] != '}' &&
           s_[p_] != '\n' && s_[p_] != '#') {
      ++p_;
    }
    return errors::OK();
  }

  const std::string& s_;
  size_t p_ = 0;
  size_t line_ = 1;
  size_t line_start_ = 0;
};

ConfigValue FromToml(const toml::node& node) {
  if (const auto* s = node.as_string()) return ConfigValue::String(s->get());
  if (const auto* i = node.as_integer()) return ConfigValue::Int64(i->get());
  if (const auto* f = node.as_floating_point()) {
    return ConfigValue::Float(f->get());
  }
  if (const auto* b = node.as_boolean()) return ConfigValue::Bool(b->get());
  if (const auto* a = node.as_array()) {
    std::vector<ConfigValue> items;
    for (const toml::node& e : *a) items.push_back(FromToml(e));
    return ConfigValue::List(std::move(items));
  }
  if (const auto* t = node.as_table()) {
    std::vector<std::string> keys;
    std::vector<ConfigValue> items;
    for (const auto& [k, e] : *t) {
      keys.emplace_back(k.str());
      items.push_back(FromToml(e));
    }
    return ConfigValue::Map(std::move(keys), std::move(items));
  }
  // Dates and times keep their TOML text.
  std::ostringstream out;
  if (const auto* d = node.as_date()) out << d->get();
  if (const auto* t = node.as_time()) out << t->get();
  if (const auto* dt = node.as_date_time()) out << dt->get();
  return ConfigValue::String(out.str());
}

// The library's message less the texts it quotes in single quotes where
// they are longer than one character: those are pieces of the file, as in
// "'12345x' could not be interpreted as a value", and may be a secret.
std::string WithoutQuotedText(std::string_view message) {
  std::string out;
  size_t i = 0;
  while (i < message.size()) {
    size_t close =
        message[i] == '\'' ? message.find('\'', i + 1) : std::string_view::npos;
    if (close != std::string_view::npos && close - i - 1 > 1) {
      // Drop the quoted text and one blank beside it.
      i = close + 1;
      if (i < message.size() && message[i] == ' ') {
        ++i;
      } else if (!out.empty() && out.back() == ' ') {
        out.pop_back();
      }
      continue;
    }
    out += message[i++];
  }
  return out;
}

errors::Result<ConfigValue> ParseToml(const std::string& text) {
  RETURN_IF_ERROR(TomlDepth(text).Check());
  try {
    toml::table table = toml::parse(text);
    return FromToml(table);
  } catch (const toml::parse_error& e) {
    return errors::Errorf("line {}, column {}: {}", e.source().begin.line,
                          e.source().begin.column,
                          WithoutQuotedText(e.description()));
  }
}

}  // namespace

namespace internal {

ConfigValue ResolvePlainYamlScalar(const std::string& text) {
  static const char* kNull[] = {"", "~", "null", "Null", "NULL"};
  for (const char* n : kNull) {
    if (text == n) return ConfigValue();
  }
  if (text == "true" || text == "True" || text == "TRUE") {
    return ConfigValue::Bool(true);
  }
  if (text == "false" || text == "False" || text == "FALSE") {
    return ConfigValue::Bool(false);
  }
  if (text == ".nan" || text == ".NaN" || text == ".NAN") {
    return ConfigValue::Float(std::numeric_limits<double>::quiet_NaN());
  }
  for (const char* inf : {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"}) {
    if (text == inf) {
      return ConfigValue::Float(std::numeric_limits<double>::infinity());
    }
  }
  for (const char* inf : {"-.inf", "-.Inf", "-.INF"}) {
    if (text == inf) {
      return ConfigValue::Float(-std::numeric_limits<double>::infinity());
    }
  }
  char first = text[0];
  if (!((first >= '0' && first <= '9') || first == '-' || first == '+' ||
        first == '.')) {
    return ConfigValue::String(text);
  }
  std::string plain;
  for (char c : text) {
    if (c != '_') plain += c;
  }
  if (errors::Result<int64_t> i = strutils::ParseInt(plain); i.ok()) {
    return ConfigValue::Int(*i);
  }
  // Floats: [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
  size_t p = 0;
  auto digits = [&] {
    size_t start = p;
    while (p < plain.size() && plain[p] >= '0' && plain[p] <= '9') ++p;
    return p - start;
  };
  if (p < plain.size() && (plain[p] == '-' || plain[p] == '+')) ++p;
  bool ok = false;
  if (p < plain.size() && plain[p] == '.') {
    ++p;
    ok = digits() > 0;
  } else if (digits() > 0) {
    ok = true;
    if (p < plain.size() && plain[p] == '.') {
      ++p;
      digits();
    }
  }
  if (ok && p < plain.size() && (plain[p] == 'e' || plain[p] == 'E')) {
    ++p;
    if (p < plain.size() && (plain[p] == '-' || plain[p] == '+')) ++p;
    ok = digits() > 0;
  }
  if (ok && p == plain.size()) {
    return ConfigValue::Float(std::strtod(plain.c_str(), nullptr));
  }
  return ConfigValue::String(text);
}

}  // namespace internal

const std::vector<std::string>& ConfigTypes() {
  static const std::vector<std::string> kTypes = {
      "json", "toml", "yaml",   "yml",    "properties", "props",
      "prop", "hcl",  "tfvars", "dotenv", "env",        "ini"};
  return kTypes;
}

bool IsSupportedConfigType(std::string_view type) {
  const auto& types = ConfigTypes();
  return std::find(types.begin(), types.end(), type) != types.end();
}

errors::Error UnsupportedConfigType(std::string_view type) {
  return errors::Errorf("Unsupported Config Type {}", strutils::Quote(type));
}

errors::Result<ConfigValue> ParseConfig(std::string_view type,
                                        const std::string& text,
                                        std::string_view file_name) {
  errors::Result<ConfigValue> parsed = errors::New("");
  if (type == "json") {
    parsed = ParseJson(text);
  } else if (type == "toml") {
    parsed = ParseToml(text);
  } else if (type == "yaml" || type == "yml") {
    parsed = ParseYaml(text);
  } else if (type == "properties" || type == "props" || type == "prop") {
    parsed = internal::ParseProperties(text);
  } else if (type == "hcl" || type == "tfvars") {
    parsed = internal::ParseHcl(text);
  } else if (type == "dotenv" || type == "env") {
    parsed = internal::ParseDotenv(text);
  } else if (type == "ini") {
    parsed = internal::ParseIni(text);
  } else {
    return UnsupportedConfigType(type);
  }
  if (!parsed.ok()) {
    if (!file_name.empty()) {
      return errors::Errorf("While parsing config: {}: {}", file_name,
                            parsed.error());
    }
    return errors::Errorf("While parsing config: {}", parsed.error());
  }
  return Insensitive(*parsed);
}

}  // namespace kelto::cli
