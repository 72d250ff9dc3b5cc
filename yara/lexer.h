// The tokens of YARA rule text, for the parser.
//
// A slash always opens a regular expression (YARA writes integer division
// as a backslash), so the lexer needs no context from the parser. Hex
// strings are the exception: their bodies have a grammar of their own, which
// the parser reads with ParseHexString from the position after the brace.
#ifndef KELTO_YARA_LEXER_H_
#define KELTO_YARA_LEXER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors/error.h"

namespace kelto::yara::internal {

enum class TokenKind {
  kEnd,
  kIdentifier,
  kKeyword,
  kInteger,
  kFloat,
  kText,              // body: as written between the quotes
  kRegex,             // body: the pattern; nocase, dotall
  kStringId,          // "$name" or "$"; body: the name
  kStringIdWildcard,  // "$name*" or "$*"; body: the name and "*"
  kStringCount,       // "#name"; body: the name
  kStringOffset,      // "@name"; body: the name
  kStringLength,      // "!name"; body: the name
  kPunct,             // text: the operator or punctuation
};

struct Token {
  TokenKind kind = TokenKind::kEnd;
  std::string_view text;  // The token as written, inside the source.
  std::string_view body;
  int64_t integer = 0;
  double real = 0;
  bool nocase = false;
  bool dotall = false;
  int line = 1;

  bool Is(TokenKind k, std::string_view t) const {
    return kind == k && text == t;
  }
  bool IsPunct(std::string_view t) const { return Is(TokenKind::kPunct, t); }
  bool IsKeyword(std::string_view t) const {
    return Is(TokenKind::kKeyword, t);
  }
};

// How a token is named in error messages.
std::string Describe(const Token& token);

// Whether `word` is a reserved word of YARA.
bool IsKeyword(std::string_view word);

// A SyntaxError at `line`.
errors::Error SyntaxErrorAt(int line, std::string what);

class Lexer {
 public:
  explicit Lexer(std::string_view source) : source_(source) {}

  // The next token; kEnd at the end of the text, and again after that.
  errors::Result<Token> Next();

  // Skips white space and comments; fails on an unterminated comment.
  errors::Error SkipSpace();

  std::string_view source() const { return source_; }
  size_t pos() const { return pos_; }
  int line() const { return line_; }
  void Reset(size_t pos, int line) {
    pos_ = pos;
    line_ = line;
  }

 private:
  errors::Result<Token> Number(Token token);
  errors::Result<Token> Text(Token token);
  errors::Result<Token> Regex(Token token);
  bool At(size_t offset, char c) const {
    return pos_ + offset < source_.size() && source_[pos_ + offset] == c;
  }

  std::string_view source_;
  size_t pos_ = 0;
  int line_ = 1;
};

}  // namespace kelto::yara::internal

#endif  // KELTO_YARA_LEXER_H_
