// The one-line text form in which messages are printed for people.
//
// Fields print in declaration order as `name:value`, separated by one blank;
// message values as `{...}` without blanks inside the braces; repeated
// fields one pair per element; maps one `{key:.. value:..}` pair per entry,
// sorted by key; a registered `Any` in its expanded `[type URL]:{...}` form;
// extensions by full name after the fields; unknown fields last, by number.
// Floating-point numbers use the shortest text that reads back to the same
// value. The text is meant for people and never parsed by the program.
#ifndef KELTO_API_TEXT_FORM_H_
#define KELTO_API_TEXT_FORM_H_

#include <google/protobuf/message.h>

#include <string>
#include <string_view>

namespace kelto::api {

// The text form of `message`; "<nil>" when `message` is null, the empty text
// for a message with no populated field.
std::string TextForm(const google::protobuf::Message* message);
inline std::string TextForm(const google::protobuf::Message& message) {
  return TextForm(&message);
}

// `text` in double quotes with the text form's escapes: backslash before a
// double quote or backslash; \n, \r, \t; \xNN for other control bytes, 0x7f
// and bytes that are not valid UTF-8; \uNNNN for U+0080 to U+009F and for
// the bidirectional controls of strutils::IsBidiControl.
std::string QuoteText(std::string_view text);

// The shortest text that reads back to `value`, in exponent form when the
// decimal exponent is below -4 or at least 6; "nan", "inf", "-inf".
std::string FormatDouble(double value);
std::string FormatFloat(float value);

}  // namespace kelto::api

#endif  // KELTO_API_TEXT_FORM_H_
