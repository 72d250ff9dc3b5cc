/*
 * Parses the body of a hex string by recursive descent over the raw characters of the source
 * rather than over lexer tokens. A sequence holds bytes, jumps and alternations, and an
 * alternation reads each of its branches as a sequence again, so nesting in the text is recursion
 * in the code. The position and line live in the borrowed Lexer, so after success ordinary tokens
 * can be read on from just behind the closing brace. The first error ends the parse.
 */
#include "yara/hex.h"

#include <fmt/format.h>

#include <charconv>
#include <optional>
#include <system_error>

#include "yara/parser.h"

namespace kelto::yara::internal {
namespace {

// Gives -1 for every character that is not a hex digit, "?" included, so callers must test for the
// wildcard themselves.
int NibbleValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class HexParser {
 public:
  explicit HexParser(Lexer& lexer) : lexer_(lexer), src_(lexer.source()) {}

  errors::Result<std::vector<HexToken>> Parse() {
    // Sequence stops in front of "|", ")" or "}" without consuming it, so a stray "|" or ")" at
    // the top level is turned away by the test for "}" below.
    ASSIGN_OR_RETURN(std::vector<HexToken> tokens, Sequence(0));
    RETURN_IF_ERROR(lexer_.SkipSpace());
    if (!Peek('}')) return Unexpected("\"}\"");
    Reset(Pos() + 1);
    return tokens;
  }

 private:
  size_t Pos() const { return lexer_.pos(); }
  // Keeps the line number, which is right only while callers step over characters other than line
  // breaks. Line breaks are left to SkipSpace, which counts them.
  void Reset(size_t pos) { lexer_.Reset(pos, lexer_.line()); }
  bool Peek(char c) const { return Pos() < src_.size() && src_[Pos()] == c; }
  int Line() const { return lexer_.line(); }

  errors::Error Unexpected(std::string_view expected) const {
    std::string found;
    if (Pos() >= src_.size()) {
      found = "end of input";
    } else {
      unsigned char u = static_cast<unsigned char>(src_[Pos()]);
      found = u >= 0x20 && u < 0x7F ? fmt::format("'{}'", src_[Pos()])
                                    : fmt::format("byte 0x{:02X}", u);
    }
    return SyntaxErrorAt(
        Line(),
        fmt::format("expected {} in hex string, found {}", expected, found));
  }

  // Tokens up to a "|", ")" or "}"; `depth` counts enclosing alternations.
  errors::Result<std::vector<HexToken>> Sequence(int depth) {
    std::vector<HexToken> tokens;
    // Remembers where the first token stands, because the lexer may be several lines further down
    // when the jump check at the end reports an error.
    int first_line = Line();
    while (true) {
      RETURN_IF_ERROR(lexer_.SkipSpace());
      if (Pos() >= src_.size() || Peek('|') || Peek(')') || Peek('}')) break;
      if (tokens.empty()) first_line = Line();
      if (Peek('[')) {
        ASSIGN_OR_RETURN(HexToken jump, Jump(depth > 0));
        tokens.push_back(std::move(jump));
      } else if (Peek('(')) {
        ASSIGN_OR_RETURN(HexToken alt, Alternation(depth + 1));
        tokens.push_back(std::move(alt));
      } else {
        ASSIGN_OR_RETURN(HexByte byte, Byte());
        // Neighbouring bytes share one token, so "4D 5A [2] 90" gives three tokens: two bytes, a
        // jump, one byte. This relies on a new HexToken starting out as kBytes.
        if (tokens.empty() || tokens.back().kind != HexToken::Kind::kBytes) {
          tokens.emplace_back();
        }
        tokens.back().bytes.push_back(byte);
      }
    }
    if (tokens.empty()) return Unexpected("a byte");
    // Only the two ends are checked; jumps that follow each other in the middle are accepted.
    if (tokens.front().kind == HexToken::Kind::kJump ||
        tokens.back().kind == HexToken::Kind::kJump) {
      return SyntaxErrorAt(first_line,
                           "a hex string or alternative cannot begin or end "
                           "with a jump");
    }
    return tokens;
  }

  errors::Result<HexByte> Byte() {
    HexByte token;
    if (Peek('~')) {
      token.negated = true;
      Reset(Pos() + 1);
    }
    if (Pos() + 1 >= src_.size()) return Unexpected("a byte");
    char hi = src_[Pos()];
    char lo = src_[Pos() + 1];
    int hv = NibbleValue(hi);
    int lv = NibbleValue(lo);
    // Steps past a good first digit before reporting, so that for "4G" the message names 'G' and
    // not '4'.
    if ((hv < 0 && hi != '?') || (lv < 0 && lo != '?')) {
      if (hv < 0 && hi != '?') return Unexpected("a byte");
      Reset(Pos() + 1);
      return Unexpected("a second hex digit");
    }
    // Mask bits are set where a digit was written, and value bits under a wildcard stay zero: "4?"
    // gives mask 0xF0 and value 0x40, "?A" gives 0x0F and 0x0A.
    token.mask =
        static_cast<uint8_t>((hv >= 0 ? 0xF0 : 0) | (lv >= 0 ? 0x0F : 0));
    token.value =
        static_cast<uint8_t>(((hv >= 0 ? hv : 0) << 4) | (lv >= 0 ? lv : 0));
    if (token.negated && token.mask == 0) {
      return SyntaxErrorAt(Line(), "\"~??\" is not allowed in a hex string");
    }
    Reset(Pos() + 2);
    return token;
  }

  // No digits is not an error but an empty optional, which lets Jump accept open ends.
  errors::Result<std::optional<int64_t>> OptionalNumber() {
    RETURN_IF_ERROR(lexer_.SkipSpace());
    size_t start = Pos();
    size_t end = start;
    while (end < src_.size() && src_[end] >= '0' && src_[end] <= '9') ++end;
    if (end == start) return std::optional<int64_t>();
    int64_t value = 0;
    auto [ptr, ec] =
        std::from_chars(src_.data() + start, src_.data() + end, value);
    // The range holds digits only, so overflow is the one way this can fail.
    if (ec != std::errc()) {
      return SyntaxErrorAt(Line(),
                           fmt::format("jump length {} is too large",
                                       src_.substr(start, end - start)));
    }
    Reset(end);
    RETURN_IF_ERROR(lexer_.SkipSpace());
    return std::optional<int64_t>(value);
  }

  // Accepts "[4]", "[4-6]", "[4-]", "[-6]" and "[-]". A missing start becomes 0 and a missing end
  // stays empty, meaning unbounded.
  errors::Result<HexToken> Jump(bool in_alternation) {
    int line = Line();
    Reset(Pos() + 1);  // "["
    HexToken token;
    token.kind = HexToken::Kind::kJump;
    ASSIGN_OR_RETURN(std::optional<int64_t> start, OptionalNumber());
    if (Peek(']')) {
      if (!start) return Unexpected("a jump length");
      if (*start <= 0) return SyntaxErrorAt(line, "invalid jump length [0]");
      Reset(Pos() + 1);
      token.jump_start = *start;
      token.jump_end = *start;
      return token;
    }
    if (!Peek('-')) return Unexpected(start ? "\"-\" or \"]\"" : "a number");
    Reset(Pos() + 1);
    ASSIGN_OR_RETURN(std::optional<int64_t> end, OptionalNumber());
    if (!Peek(']')) return Unexpected("\"]\"");
    Reset(Pos() + 1);
    token.jump_start = start.value_or(0);
    token.jump_end = end;
    if (end && *end < token.jump_start) {
      return SyntaxErrorAt(line, fmt::format("invalid jump range [{}-{}]",
                                             token.jump_start, *end));
    }
    if (!end && in_alternation) {
      return SyntaxErrorAt(line,
                           "unbounded jumps are not allowed inside an "
                           "alternation");
    }
    return token;
  }

  errors::Result<HexToken> Alternation(int depth) {
    // Checked before recursing, so the text cannot drive the recursion deeper than kMaxNesting.
    if (depth > kMaxNesting) {
      return SyntaxErrorAt(
          Line(), fmt::format("hex string alternations nested more than {} "
                              "levels deep",
                              kMaxNesting));
    }
    Reset(Pos() + 1);  // "("
    HexToken token;
    token.kind = HexToken::Kind::kAlternation;
    while (true) {
      ASSIGN_OR_RETURN(std::vector<HexToken> alternative, Sequence(depth));
      token.alternatives.push_back(std::move(alternative));
      if (Peek('|')) {
        Reset(Pos() + 1);
        continue;
      }
      if (Peek(')')) {
        Reset(Pos() + 1);
        return token;
      }
      return Unexpected("\"|\" or \")\"");
    }
  }

  // Must outlive the parser; src_ is a view of this lexer's source.
  Lexer& lexer_;
  std::string_view src_;
};

}  // namespace

errors::Result<std::vector<HexToken>> ParseHexString(Lexer& lexer) {
  return HexParser(lexer).Parse();
}

}  // namespace kelto::yara::internal
