// Comparisons and conversions of ASCII text that ignore letter case (protocol
// names, URL schemes, severity names, hex digits, JSON keys).
#ifndef KELTO_BASE_TEXT_STRUTILS_FOLD_H_
#define KELTO_BASE_TEXT_STRUTILS_FOLD_H_

#include <string>
#include <string_view>

namespace kelto::strutils {

// `c` with an ASCII capital letter made small; any other byte as it is.
constexpr char FoldAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// `c` with an ASCII small letter made capital; any other byte as it is.
constexpr char UpperAscii(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

namespace internal {
template <char (*Map)(char)>
std::string MapBytes(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Map(c);
  return out;
}
}  // namespace internal

// `s` with its ASCII capital letters made small and every other byte as it
// is, whatever the locale.
inline std::string ToLowerAscii(std::string_view s) {
  return internal::MapBytes<FoldAscii>(s);
}

// `s` with its ASCII small letters made capital, whatever the locale.
inline std::string ToUpperAscii(std::string_view s) {
  return internal::MapBytes<UpperAscii>(s);
}

// Whether `a` and `b` are equal but for the case of ASCII letters.
constexpr bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  }
  return true;
}

// Whether `s` begins with `prefix` but for the case of ASCII letters.
constexpr bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() &&
         EqualFold(s.substr(0, prefix.size()), prefix);
}

}  // namespace kelto::strutils

#endif  // KELTO_BASE_TEXT_STRUTILS_FOLD_H_
