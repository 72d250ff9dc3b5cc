// For tests of the forms that show text to people: every bidirectional
// control, which would reorder the rest of the line, with its name and the
// way those forms show it.
#ifndef KELTO_BASE_TEXT_STRUTILS_BIDI_CONTROLS_TESTING_H_
#define KELTO_BASE_TEXT_STRUTILS_BIDI_CONTROLS_TESTING_H_

namespace kelto::strutils::testing {

struct BidiControl {
  const char* name;
  const char* utf8;   // the control itself
  const char* shown;  // what output for people shows instead
};

inline constexpr BidiControl kBidiControls[] = {
    {"arabic letter mark", "\xd8\x9c", "\\u061c"},
    {"left-to-right mark", "\xe2\x80\x8e", "\\u200e"},
    {"right-to-left mark", "\xe2\x80\x8f", "\\u200f"},
    {"left-to-right embedding", "\xe2\x80\xaa", "\\u202a"},
    {"right-to-left embedding", "\xe2\x80\xab", "\\u202b"},
    {"pop directional formatting", "\xe2\x80\xac", "\\u202c"},
    {"left-to-right override", "\xe2\x80\xad", "\\u202d"},
    {"right-to-left override", "\xe2\x80\xae", "\\u202e"},
    {"left-to-right isolate", "\xe2\x81\xa6", "\\u2066"},
    {"right-to-left isolate", "\xe2\x81\xa7", "\\u2067"},
    {"first strong isolate", "\xe2\x81\xa8", "\\u2068"},
    {"pop directional isolate", "\xe2\x81\xa9", "\\u2069"},
};

}  // namespace kelto::strutils::testing

#endif  // KELTO_BASE_TEXT_STRUTILS_BIDI_CONTROLS_TESTING_H_
