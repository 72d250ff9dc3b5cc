// Text from outside the program (server replies, status messages, rule
// names) made fit for a terminal.
//
// A server can put terminal escape sequences into any text it sends; shown
// raw they can retitle the window, move the cursor or clear the screen.
// `TerminalSafe` keeps printable text, tabs and line ends as they are and
// shows every other control character as a visible escape: C0 controls and
// DEL as \xHH, C1 controls (U+0080 to U+009F) as \u00HH, the bidirectional
// controls (U+061C, U+200E, U+200F, U+202A to U+202E and U+2066 to U+2069),
// which can reorder what a line shows, as \uHHHH, and bytes that are not
// valid UTF-8 as \xHH. `Truncate` bounds a text to a readable length.
// `IsBidiControl` is that set of bidirectional controls, for the other
// forms meant for people (the text form of messages) to escape the same.
//
// JSON output is not made terminal-safe: it is read by programs, which must
// get the server's text unchanged. Its encoders escape every C0 control, as
// JSON requires (ESC included, so no 7-bit escape sequence reaches the
// terminal raw), and write DEL, the C1 controls and the bidirectional
// controls as they are.
#ifndef KELTO_BASE_TEXT_STRUTILS_TERMINAL_H_
#define KELTO_BASE_TEXT_STRUTILS_TERMINAL_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace kelto::strutils {

// The longest server text quoted whole in a warning or an error.
inline constexpr size_t kMaxQuotedText = 1024;

// `s` with control characters other than tab and newline, bidirectional
// controls included, escaped.
std::string TerminalSafe(std::string_view s);

// Whether `c` is one of the bidirectional controls above, which `TerminalSafe`
// shows as \uHHHH.
bool IsBidiControl(char32_t c);

// `s` when it is at most `max` bytes long, else its first bytes up to `max`
// (never splitting a UTF-8 sequence) followed by "…".
std::string Truncate(std::string_view s, size_t max = kMaxQuotedText);

// Server text for a human reader: truncated, then made terminal-safe.
std::string ServerText(std::string_view s, size_t max = kMaxQuotedText);

}  // namespace kelto::strutils

#endif  // KELTO_BASE_TEXT_STRUTILS_TERMINAL_H_
