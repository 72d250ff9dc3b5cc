/*
 * Lays out rows as a text table in two passes. The first turns each value into text, makes control
 * characters visible, re-flows and splits it, and records the widest line per column and the
 * tallest cell per row; the second pads to those sizes and writes the finished text at once.
 * Escaping must come before measuring, since the widths have to match what the terminal shows.
 * Lengths are counted in bytes when re-flowing but in terminal columns when padding.
 */
#include "cli/internal/output/table.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <vector>

#include "base/text/strutils/fold.h"
#include "base/text/strutils/terminal.h"
#include "base/text/strutils/utf8.h"
#include "cli/internal/output/rows.h"

namespace kelto::output {

namespace {

constexpr size_t kMaxCell = 60;

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

bool IsWide(uint32_t r) {
  return (r >= 0x1100 && r <= 0x115F) || (r >= 0x2E80 && r <= 0x303E) ||
         (r >= 0x3041 && r <= 0x33FF) || (r >= 0x3400 && r <= 0x4DBF) ||
         (r >= 0x4E00 && r <= 0x9FFF) || (r >= 0xA000 && r <= 0xA4CF) ||
         (r >= 0xAC00 && r <= 0xD7A3) || (r >= 0xF900 && r <= 0xFAFF) ||
         (r >= 0xFE30 && r <= 0xFE4F) || (r >= 0xFF00 && r <= 0xFF60) ||
         (r >= 0xFFE0 && r <= 0xFFE6) || (r >= 0x1F300 && r <= 0x1F64F) ||
         (r >= 0x1F900 && r <= 0x1F9FF) || (r >= 0x20000 && r <= 0x3FFFD);
}

// Decodes one UTF-8 sequence at s[i]; an invalid byte counts as one rune.
uint32_t NextRune(const std::string& s, size_t& i) {
  const strutils::DecodedRune d =
      strutils::DecodeRune(std::string_view(s).substr(i));
  // A size of 0 still moves on by one byte, or the loop in DisplayWidth would never end.
  if (d.size == 0) {
    ++i;
    return 0xFFFD;
  }
  i += d.size;
  return d.rune;
}

// Length of a colour escape sequence starting at s[i], or 0.
size_t EscapeLength(const std::string& s, size_t i) {
  // Accepts ESC, "[", number groups of up to three digits split by ";", and a final "m", "|" or
  // "K". "\x1b[31m" gives 5; "\x1b[31;m" gives 0, as a digit must follow ";".
  if (s[i] != '\x1b' || i + 1 >= s.size() || s[i + 1] != '[') return 0;
  size_t j = i + 2;
  bool need_digit = false;
  size_t digits = 0;
  while (j < s.size()) {
    char c = s[j];
    if (std::isdigit(static_cast<unsigned char>(c))) {
      if (++digits > 3) return 0;
      need_digit = false;
    } else if (c == ';' && digits > 0) {
      digits = 0;
      need_digit = true;
    } else if ((c == 'm' || c == '|' || c == 'K') && !need_digit) {
      return j - i + 1;
    } else {
      return 0;
    }
    ++j;
  }
  return 0;
}

// A line feed at the end yields a last empty line, so "a\n" gives two lines, and even an empty
// text gives one.
std::vector<std::string> SplitLines(const std::string& s) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (true) {
    size_t nl = s.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(s.substr(start));
      return lines;
    }
    lines.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

std::string FormatHeader(const std::string& h) {
  std::string out = h;
  for (size_t i = 0; i < out.size(); ++i) {
    if (h[i] == '_') {
      out[i] = ' ';
    } else if (h[i] == '.') {
      // Neighbours are read from h, not from out, so blanks written earlier in the loop do not
      // count. A dot stays between digits or blanks: "v1.2" keeps its dot, "a.b" becomes "A B".
      auto ok = [](char c) {
        return std::isdigit(static_cast<unsigned char>(c)) || c == ' ';
      };
      bool keep =
          (i == 0 || ok(h[i - 1])) && (i + 1 >= h.size() || ok(h[i + 1]));
      if (!keep) out[i] = ' ';
    }
  }
  size_t b = 0;
  while (b < out.size() && IsSpace(out[b])) ++b;
  size_t e = out.size();
  while (e > b && IsSpace(out[e - 1])) --e;
  std::string trimmed = out.substr(b, e - b);
  if (trimmed.empty() && !h.empty()) trimmed = " ";
  return strutils::ToUpperAscii(trimmed);
}

std::string CellText(const Value& v) {
  // Texts are the servers' (names, expressions, ids): a control character
  // in one shows as an escape instead of acting on the terminal.
  if (const auto* s = std::get_if<std::string>(&v)) {
    return strutils::TerminalSafe(*s);
  }
  if (const auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  if (const auto* b = std::get_if<bool>(&v)) return *b ? "Yes" : "No";
  return DefaultTimeText(std::get<Time>(v));
}

void Pad(std::string& line, const std::string& text, size_t width, bool right) {
  size_t w = DisplayWidth(text);
  // Subtracting without the test would wrap below zero; a text wider than width is kept whole.
  std::string fill(width > w ? width - w : 0, ' ');
  if (right) {
    line += fill + text;
  } else {
    line += text + fill;
  }
}

}  // namespace

size_t DisplayWidth(const std::string& s) {
  size_t width = 0;
  size_t i = 0;
  while (i < s.size()) {
    if (size_t esc = EscapeLength(s, i)) {
      i += esc;
      continue;
    }
    uint32_t r = NextRune(s, i);
    width += IsWide(r) ? 2 : 1;
  }
  return width;
}

std::string Reflow(std::string text) {
  while (text.size() > kMaxCell) {
    if (text.find('\n') != std::string::npos) {
      // Text with inner line feeds keeps its own layout. End line feeds are dropped one at a time,
      // and each round tests the length again, so 61 bytes ending in a line feed come back as 60,
      // not re-flowed.
      if (text.back() != '\n') return text;
      text.pop_back();
      continue;
    }
    std::vector<std::string> words;
    size_t i = 0;
    while (i < text.size()) {
      while (i < text.size() && IsSpace(text[i])) ++i;
      size_t start = i;
      while (i < text.size() && !IsSpace(text[i])) ++i;
      if (i > start) words.push_back(text.substr(start, i - start));
    }
    if (words.empty()) return text;
    std::string out = words[0];
    // Signed because room can fall below zero: a first word of 64 bytes leaves -4, which sends the
    // next word to a new line.
    int64_t room =
        static_cast<int64_t>(kMaxCell) - static_cast<int64_t>(words[0].size());
    for (size_t k = 1; k < words.size(); ++k) {
      const int64_t len = static_cast<int64_t>(words[k].size());
      if (len + 1 > room) {
        out += "\n" + words[k];
        room = static_cast<int64_t>(kMaxCell) - len;
      } else {
        out += " " + words[k];
        room -= len + 2;
      }
    }
    return out;
  }
  return text;
}

void PrintTable(std::ostream& out, const Rows& rows) {
  if (rows.rows.empty()) return;
  std::vector<size_t> columns;  // field indexes that are columns
  for (size_t f = 0; f < rows.fields.size(); ++f) {
    if (!rows.fields[f].header.empty()) columns.push_back(f);
  }
  if (columns.empty()) return;

  std::vector<std::string> headers;
  for (size_t f : columns) headers.push_back(rows.fields[f].header);
  if (rows.rows.size() > 3) {
    // The blank at the end counts for the width measured below, though FormatHeader trims it
    // before printing.
    headers[0] = headers[0] + " (" + std::to_string(rows.rows.size()) + ") ";
  }

  std::vector<bool> number(columns.size(), false);
  std::vector<size_t> width(columns.size(), 0);
  for (size_t c = 0; c < columns.size(); ++c)
    width[c] = DisplayWidth(headers[c]);

  // cells[row][column] = lines
  std::vector<std::vector<std::vector<std::string>>> cells;
  std::vector<size_t> height;
  for (const auto& row : rows.rows) {
    std::vector<std::vector<std::string>> line_cells;
    size_t h = 1;
    for (size_t c = 0; c < columns.size(); ++c) {
      const Value& v = row[columns[c]];
      // One integer in a column right-aligns all of its cells; the header stays left-aligned.
      if (std::holds_alternative<int64_t>(v)) number[c] = true;
      std::vector<std::string> lines = SplitLines(Reflow(CellText(v)));
      for (const auto& l : lines)
        width[c] = std::max(width[c], DisplayWidth(l));
      h = std::max(h, lines.size());
      line_cells.push_back(std::move(lines));
    }
    cells.push_back(std::move(line_cells));
    height.push_back(h);
  }

  std::string text = "  ";
  for (size_t c = 0; c < columns.size(); ++c) {
    if (c > 0) text += "   ";
    Pad(text, FormatHeader(headers[c]), width[c], false);
  }
  text += "  \n ";
  for (size_t c = 0; c < columns.size(); ++c) {
    // Two more dashes than the column is wide reach one place past the cell on both sides, leaving
    // one blank between rules.
    text += std::string(width[c] + 2, '-') + " ";
  }
  text += "\n";
  for (size_t r = 0; r < cells.size(); ++r) {
    for (size_t l = 0; l < height[r]; ++l) {
      text += "  ";
      for (size_t c = 0; c < columns.size(); ++c) {
        if (c > 0) text += "   ";
        const auto& lines = cells[r][c];
        // Cells with fewer lines than the row is tall are filled with blanks, which keeps later
        // columns in place.
        Pad(text, l < lines.size() ? lines[l] : "", width[c], number[c]);
      }
      text += "  \n";
    }
  }
  out << text;
  out.flush();
}

}  // namespace kelto::output
