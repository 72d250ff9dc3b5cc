/*
 * Cuts rule text into tokens on demand. Next skips space and comments, picks the token kind from
 * the first character, passes numbers, texts and regular expressions to a helper, and tries the
 * punctuation table last. Tokens are views into the source, which must outlive them, and escapes
 * are checked but not decoded. Besides the source, the only state is the position and the line,
 * which Reset lets the hex string parser move.
 */
#include "yara/lexer.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <memory>
#include <system_error>

#include "yara/parser.h"

namespace kelto::yara::internal {
namespace {

// Plain ASCII ranges, independent of the locale; bytes from 0x80 up never belong to an identifier.
bool IsIdentStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsIdentChar(char c) { return IsIdentStart(c) || IsDigit(c); }
bool IsHexDigit(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

constexpr std::array<std::string_view, 40> kKeywords = {
    "all",      "and",        "any",       "ascii",       "at",
    "base64",   "base64wide", "condition", "contains",    "defined",
    "endswith", "entrypoint", "false",     "filesize",    "for",
    "fullword", "global",     "icontains", "iendswith",   "iequals",
    "import",   "in",         "include",   "istartswith", "matches",
    "meta",     "nocase",     "none",      "not",         "of",
    "or",       "private",    "rule",      "startswith",  "strings",
    "them",     "true",       "wide",      "xor",         "",
};

// Operators and punctuation, longer ones first.
constexpr std::array<std::string_view, 29> kPuncts = {
    "..", "==", "!=", "<=", ">=", "<<", ">>", "{", "}", "(",
    ")",  "[",  "]",  ":",  "=",  ",",  ".",  "<", ">", "+",
    "-",  "*",  "\\", "%",  "&",  "|",  "^",  "~", "",
};

}  // namespace

bool IsKeyword(std::string_view word) {
  // The table ends in an empty entry, which would otherwise make the empty word a keyword.
  if (word.empty()) return false;
  for (std::string_view k : kKeywords) {
    if (k == word) return true;
  }
  return false;
}

errors::Error SyntaxErrorAt(int line, std::string what) {
  return errors::Error(std::make_shared<SyntaxError>(line, std::move(what)));
}

// Texts and regular expressions are named by kind alone, so a long literal is not copied into the
// message.
std::string Describe(const Token& token) {
  switch (token.kind) {
    case TokenKind::kEnd:
      return "end of input";
    case TokenKind::kText:
      return "text string";
    case TokenKind::kRegex:
      return "regular expression";
    default:
      return fmt::format("\"{}\"", token.text);
  }
}

// The one place in the lexer that counts line breaks. That suffices because no token can contain
// one: Text and Regex both fail on a raw line break.
errors::Error Lexer::SkipSpace() {
  while (pos_ < source_.size()) {
    char c = source_[pos_];
    // Also counts the line break that ends a line comment, since the comment loop stops in front
    // of it.
    if (c == '\n') {
      ++line_;
      ++pos_;
    } else if (c == ' ' || c == '\t' || c == '\r') {
      ++pos_;
    } else if (c == '/' && At(1, '/')) {
      while (pos_ < source_.size() && source_[pos_] != '\n') ++pos_;
    } else if (c == '/' && At(1, '*')) {
      int start_line = line_;
      // Steps over both opening characters, so the opening star cannot also serve as the closing
      // one. Block comments do not nest: the first closing pair ends them.
      pos_ += 2;
      while (true) {
        if (pos_ >= source_.size()) {
          return SyntaxErrorAt(start_line, "unterminated comment");
        }
        if (source_[pos_] == '*' && At(1, '/')) {
          pos_ += 2;
          break;
        }
        if (source_[pos_] == '\n') ++line_;
        ++pos_;
      }
    } else {
      break;
    }
  }
  return errors::OK();
}

errors::Result<Token> Lexer::Next() {
  RETURN_IF_ERROR(SkipSpace());
  Token token;
  // Set after the skipping, so it is the line on which the token itself starts.
  token.line = line_;
  // A fresh Token is of kind kEnd, and the position stays put, so further calls give kEnd again.
  if (pos_ >= source_.size()) return token;
  size_t start = pos_;
  char c = source_[pos_];
  if (IsIdentStart(c)) {
    while (pos_ < source_.size() && IsIdentChar(source_[pos_])) ++pos_;
    token.text = source_.substr(start, pos_ - start);
    token.kind =
        IsKeyword(token.text) ? TokenKind::kKeyword : TokenKind::kIdentifier;
    return token;
  }
  if (IsDigit(c)) return Number(token);
  if (c == '"') return Text(token);
  // Comments are already skipped here, so a slash can only open a regular expression.
  if (c == '/') return Regex(token);
  // "!=" is left to the punctuation table; otherwise it would read as a string length with an
  // empty name.
  if (c == '$' || c == '#' || c == '@' || (c == '!' && !At(1, '='))) {
    ++pos_;
    while (pos_ < source_.size() && IsIdentChar(source_[pos_])) ++pos_;
    token.body = source_.substr(start + 1, pos_ - start - 1);
    switch (c) {
      case '$':
        token.kind = TokenKind::kStringId;
        // Only "$" takes the star, and only directly after the name: "$a*" is one token, while
        // "#a*2" is a count, a "*" and an integer.
        if (pos_ < source_.size() && source_[pos_] == '*') {
          ++pos_;
          token.kind = TokenKind::kStringIdWildcard;
          token.body = source_.substr(start + 1, pos_ - start - 1);
        }
        break;
      case '#':
        token.kind = TokenKind::kStringCount;
        break;
      case '@':
        token.kind = TokenKind::kStringOffset;
        break;
      default:
        token.kind = TokenKind::kStringLength;
        break;
    }
    token.text = source_.substr(start, pos_ - start);
    return token;
  }
  for (std::string_view p : kPuncts) {
    // The first match wins, hence the table's order: "<=" must be tried before "<". The empty
    // entry has to be skipped, as it would match anywhere and never move the position.
    if (!p.empty() && source_.substr(pos_, p.size()) == p) {
      token.kind = TokenKind::kPunct;
      token.text = source_.substr(pos_, p.size());
      pos_ += p.size();
      return token;
    }
  }
  unsigned char u = static_cast<unsigned char>(c);
  if (u >= 0x21 && u < 0x7F) {
    return SyntaxErrorAt(line_, fmt::format("unexpected character '{}'", c));
  }
  return SyntaxErrorAt(line_, fmt::format("unexpected byte 0x{:02X}", u));
}

errors::Result<Token> Lexer::Number(Token token) {
  size_t start = pos_;
  // Reads pos_ when called, so the message shows the number as far as it was consumed, including a
  // size suffix.
  auto too_large = [&] {
    return SyntaxErrorAt(token.line,
                         fmt::format("integer {} is too large",
                                     source_.substr(start, pos_ - start)));
  };
  int base = 10;
  size_t digits = pos_;
  // The prefix counts only if a digit of that base follows; otherwise "0" is a decimal number by
  // itself and the letter starts the next token.
  if (source_[pos_] == '0' && At(1, 'x') && pos_ + 2 < source_.size() &&
      IsHexDigit(source_[pos_ + 2])) {
    base = 16;
    pos_ += 2;
    digits = pos_;
    while (pos_ < source_.size() && IsHexDigit(source_[pos_])) ++pos_;
  } else if (source_[pos_] == '0' && At(1, 'o') && pos_ + 2 < source_.size() &&
             source_[pos_ + 2] >= '0' && source_[pos_ + 2] <= '7') {
    base = 8;
    pos_ += 2;
    digits = pos_;
    while (pos_ < source_.size() && source_[pos_] >= '0' &&
           source_[pos_] <= '7') {
      ++pos_;
    }
  } else {
    while (pos_ < source_.size() && IsDigit(source_[pos_])) ++pos_;
    // Demands a digit after the dot, so "1..5" gives 1, ".." and 5 and ranges can be written
    // without spaces.
    if (At(0, '.') && pos_ + 1 < source_.size() && IsDigit(source_[pos_ + 1])) {
      ++pos_;
      while (pos_ < source_.size() && IsDigit(source_[pos_])) ++pos_;
      token.kind = TokenKind::kFloat;
      token.text = source_.substr(start, pos_ - start);
      auto [ptr, ec] = std::from_chars(
          token.text.data(), token.text.data() + token.text.size(), token.real);
      if (ec != std::errc()) {
        return SyntaxErrorAt(
            token.line, fmt::format("number {} is out of range", token.text));
      }
      return token;
    }
  }
  uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(source_.data() + digits,
                                   source_.data() + pos_, value, base);
  // A minus sign is a token of its own, so integers from the lexer lie between 0 and INT64_MAX.
  if (ec != std::errc() || value > static_cast<uint64_t>(INT64_MAX)) {
    return too_large();
  }
  if (base == 10 && pos_ + 1 < source_.size() &&
      (source_.substr(pos_, 2) == "KB" || source_.substr(pos_, 2) == "MB")) {
    uint64_t factor = source_[pos_] == 'K' ? 1024 : 1024 * 1024;
    pos_ += 2;
    // Divides before multiplying so the test itself cannot overflow. "10KB" passes and becomes
    // 10240; with KB the largest value allowed is 9007199254740991.
    if (value > static_cast<uint64_t>(INT64_MAX) / factor) return too_large();
    value *= factor;
  }
  token.kind = TokenKind::kInteger;
  token.integer = static_cast<int64_t>(value);
  token.text = source_.substr(start, pos_ - start);
  return token;
}

errors::Result<Token> Lexer::Text(Token token) {
  size_t start = pos_++;
  while (true) {
    if (pos_ >= source_.size() || source_[pos_] == '\n') {
      return SyntaxErrorAt(token.line, "unterminated text string");
    }
    char c = source_[pos_];
    if (c == '"') break;
    if (c == '\\') {
      char e = pos_ + 1 < source_.size() ? source_[pos_ + 1] : '\0';
      if (e == 'x') {
        // "\x41" spans four characters, so all of them must lie inside the source before the two
        // digits are looked at.
        if (pos_ + 3 >= source_.size() || !IsHexDigit(source_[pos_ + 2]) ||
            !IsHexDigit(source_[pos_ + 3])) {
          return SyntaxErrorAt(line_, "illegal escape sequence in text string");
        }
        pos_ += 4;
        continue;
      }
      if (e != '"' && e != '\\' && e != 't' && e != 'n' && e != 'r') {
        return SyntaxErrorAt(line_, "illegal escape sequence in text string");
      }
      // Skipping the pair as a whole keeps an escaped quote from closing the text.
      pos_ += 2;
      continue;
    }
    ++pos_;
  }
  token.kind = TokenKind::kText;
  // The body is the raw text between the quotes, so "\x41" stays four characters long here.
  token.body = source_.substr(start + 1, pos_ - start - 1);
  ++pos_;
  token.text = source_.substr(start, pos_ - start);
  return token;
}

errors::Result<Token> Lexer::Regex(Token token) {
  size_t start = pos_++;
  while (true) {
    if (pos_ >= source_.size() || source_[pos_] == '\n') {
      return SyntaxErrorAt(token.line, "unterminated regular expression");
    }
    char c = source_[pos_];
    if (c == '/') break;
    if (c == '\\') {
      // The character after the backslash must be on the same line, or the jump of two below would
      // pass an uncounted line break.
      if (pos_ + 1 >= source_.size() || source_[pos_ + 1] == '\n') {
        return SyntaxErrorAt(token.line, "unterminated regular expression");
      }
      // An escaped slash does not close the pattern; an unescaped one does, even inside brackets.
      pos_ += 2;
      continue;
    }
    ++pos_;
  }
  token.kind = TokenKind::kRegex;
  token.body = source_.substr(start + 1, pos_ - start - 1);
  ++pos_;
  // Flags must touch the slash and come in this order: "/a/is" sets both, while in "/a/si" the "i"
  // is left over as a separate identifier.
  if (At(0, 'i')) {
    token.nocase = true;
    ++pos_;
  }
  if (At(0, 's')) {
    token.dotall = true;
    ++pos_;
  }
  token.text = source_.substr(start, pos_ - start);
  return token;
}

}  // namespace kelto::yara::internal
