// For end-to-end tests of lines that show a message a server sent: texts
// with controls that would act on the terminal, and how a line for people
// shows each of them.
#ifndef KELTO_TESTING_SHOWN_SERVER_TEXT_H_
#define KELTO_TESTING_SHOWN_SERVER_TEXT_H_

namespace kelto::testutil {

struct ShownServerText {
  const char* name;
  const char* sent;   // as the server sends it
  const char* shown;  // as the line shows it
};

inline constexpr ShownServerText kShownServerTexts[] = {
    {"right-to-left override", "evil \xe2\x80\xaetxt.exe",
     "evil \\u202etxt.exe"},
    {"isolate and mark",
     "\xe2\x81\xa7"
     "a\xe2\x80\x8f",
     "\\u2067a\\u200f"},
    {"escape and C1 control", "\x1b]0;t\x07\xc2\x9b", "\\x1b]0;t\\x07\\u009b"},
};

}  // namespace kelto::testutil

#endif  // KELTO_TESTING_SHOWN_SERVER_TEXT_H_
