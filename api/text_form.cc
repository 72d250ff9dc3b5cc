/*
 * Turns a protobuf message into text made of name:value pairs with one space between them.
 * TextForm gives the message to a Printer, which walks the fields by reflection and appends to a
 * single string, recursing for nested messages and expanded Any values. Other messages print their
 * declared fields first, then extensions sorted by full name, then unknown fields under their
 * numbers. All levels share the need_separator_ flag, so each opening brace has to clear it and
 * each finished pair has to set it.
 */
#include "api/text_form.h"

#include <fmt/format.h>
#include <google/protobuf/any.pb.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/unknown_field_set.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <memory>
#include <system_error>
#include <vector>

#include "base/text/strutils/quote.h"
#include "base/text/strutils/terminal.h"

namespace kelto::api {
namespace {

namespace pb = google::protobuf;

constexpr std::string_view kAnyPrefix = "type.googleapis.com/";

// Shortest round-trip digits of a number, written in the text form's rule.
template <typename T>
std::string FormatShortest(T value) {
  // NaN and infinities have no exponent to parse below, so they must leave first.
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[64];
  // Without a precision, to_chars writes the fewest digits that read back to the same T. It adds
  // no terminating NUL, so res.ptr marks the end of the text.
  auto res = std::to_chars(buf, buf + sizeof(buf), value,
                           std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  // sci is [-]d[.ddd]e[+-]XX.
  size_t e_pos = sci.find('e');
  // The substring keeps the sign, which stoi accepts: 1.5e-03 gives -3.
  int exponent = std::stoi(sci.substr(e_pos + 1));
  // Exponents from -4 to 5 go on to plain decimals: 100000 stays as it is, while 1000000 prints as
  // 1e+06 and 0.00001 as 1e-05.
  if (exponent < -4 || exponent >= 6) return sci;
  bool negative = sci[0] == '-';
  std::string digits;
  for (size_t i = negative ? 1 : 0; i < e_pos; ++i) {
    // Drops the point so that it can be placed anew: 1.2345e+02 leaves 12345.
    if (sci[i] != '.') digits.push_back(sci[i]);
  }
  std::string out = negative ? "-" : "";
  if (exponent >= 0) {
    // The number of digits before the point. For 1.5e+03 it is 4, so 15 is padded to 1500; for
    // 1.2345e+02 it is 3, which gives 123.45.
    size_t int_len = static_cast<size_t>(exponent) + 1;
    if (digits.size() <= int_len) {
      out += digits;
      out.append(int_len - digits.size(), '0');
    } else {
      out += digits.substr(0, int_len);
      out += '.';
      out += digits.substr(int_len);
    }
  } else {
    out += "0.";
    // An exponent of -1 needs no zero after the point; 1.5e-03 needs two and becomes 0.0015.
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out += digits;
  }
  return out;
}

// Every control, the C1 ones included, by number: a text stays on its line
// and nothing in it acts on a terminal. The bidirectional controls too, as in
// all output for people: shown raw they would reorder the rest of the line.
strutils::NumberEscape QuoteTextNumber(char32_t c) {
  if (c < 0x20 || c == 0x7f) return strutils::NumberEscape::kHex;
  if ((c >= 0x80 && c <= 0x9f) || strutils::IsBidiControl(c)) {
    return strutils::NumberEscape::kUnicode;
  }
  return strutils::NumberEscape::kNone;
}

constexpr strutils::EscapeRules kQuoteTextRules = {
    .backslashed = "\"\\\n\r\t",
    .by_number = QuoteTextNumber,
    .invalid_utf8 = strutils::InvalidUtf8::kHexEscape,
};

// Serves one TextForm call: PrintMessageBody fills out_, and Take comes last because it moves the
// text away.
class Printer {
 public:
  std::string Take() { return std::move(out_); }

  void PrintMessageBody(const pb::Message& message) {
    const pb::Descriptor* desc = message.GetDescriptor();
    // An Any that cannot be expanded goes on to the loop below and prints its plain fields.
    if (desc->full_name() == "google.protobuf.Any" &&
        PrintExpandedAny(message)) {
      return;
    }
    const pb::Reflection* refl = message.GetReflection();
    // Walks the fields in declaration order, whereas ListFields would return them by field number.
    for (int i = 0; i < desc->field_count(); ++i) {
      const pb::FieldDescriptor* field = desc->field(i);
      if (field->is_repeated()) {
        // Reflection does not allow HasField on a repeated field, so emptiness is read from the
        // size.
        if (refl->FieldSize(message, field) == 0) continue;
      } else if (!refl->HasField(message, field)) {
        continue;
      }
      PrintField(message, field, std::string(field->name()));
    }
    std::vector<const pb::FieldDescriptor*> set_fields;
    // Extensions are not among the descriptor's own fields, so they are picked out of the list of
    // set ones.
    refl->ListFields(message, &set_fields);
    std::vector<const pb::FieldDescriptor*> extensions;
    for (const pb::FieldDescriptor* f : set_fields) {
      if (f->is_extension()) extensions.push_back(f);
    }
    std::sort(extensions.begin(), extensions.end(),
              [](const pb::FieldDescriptor* a, const pb::FieldDescriptor* b) {
                return a->full_name() < b->full_name();
              });
    for (const pb::FieldDescriptor* f : extensions) {
      PrintField(message, f, "[" + std::string(f->full_name()) + "]");
    }
    PrintUnknown(refl->GetUnknownFields(message));
  }

 private:
  void Separate() {
    // The space is written before a pair and not after one, so no blank precedes a closing brace
    // or ends the text.
    if (need_separator_) out_ += ' ';
    need_separator_ = false;
  }

  void BeginPair(std::string_view name) {
    Separate();
    out_ += name;
    out_ += ':';
  }

  void EndPair() { need_separator_ = true; }

  void PrintNestedMessage(const pb::Message& message) {
    out_ += '{';
    // The first pair inside the braces gets no space. The caller's EndPair sets the flag again
    // after the closing brace, which gives a:{b:1} c:2.
    need_separator_ = false;
    PrintMessageBody(message);
    out_ += '}';
  }

  void PrintField(const pb::Message& message, const pb::FieldDescriptor* field,
                  const std::string& name) {
    const pb::Reflection* refl = message.GetReflection();
    // Has to precede the repeated test: a map field is repeated as well and would otherwise print
    // its entries unsorted.
    if (field->is_map()) {
      PrintMap(message, field, name);
      return;
    }
    if (field->is_repeated()) {
      int n = refl->FieldSize(message, field);
      for (int i = 0; i < n; ++i) {
        // Each element repeats the name, so a field x holding 1 and 2 prints as x:1 x:2.
        BeginPair(name);
        PrintValue(message, field, i);
        EndPair();
      }
      return;
    }
    BeginPair(name);
    PrintValue(message, field, -1);
    EndPair();
  }

  // Prints the value of `field` (element `index` of a repeated field, or
  // the singular value when `index` is -1).
  void PrintValue(const pb::Message& m, const pb::FieldDescriptor* f,
                  int index) {
    const pb::Reflection* r = m.GetReflection();
    // Reflection has separate getters for repeated and singular fields, and calling the wrong kind
    // is a fatal error.
    bool rep = index >= 0;
    switch (f->cpp_type()) {
      case pb::FieldDescriptor::CPPTYPE_INT32:
        out_ += std::to_string(rep ? r->GetRepeatedInt32(m, f, index)
                                   : r->GetInt32(m, f));
        break;
      case pb::FieldDescriptor::CPPTYPE_INT64:
        out_ += std::to_string(rep ? r->GetRepeatedInt64(m, f, index)
                                   : r->GetInt64(m, f));
        break;
      case pb::FieldDescriptor::CPPTYPE_UINT32:
        out_ += std::to_string(rep ? r->GetRepeatedUInt32(m, f, index)
                                   : r->GetUInt32(m, f));
        break;
      case pb::FieldDescriptor::CPPTYPE_UINT64:
        out_ += std::to_string(rep ? r->GetRepeatedUInt64(m, f, index)
                                   : r->GetUInt64(m, f));
        break;
      case pb::FieldDescriptor::CPPTYPE_DOUBLE:
        out_ += FormatDouble(rep ? r->GetRepeatedDouble(m, f, index)
                                 : r->GetDouble(m, f));
        break;
      case pb::FieldDescriptor::CPPTYPE_FLOAT:
        out_ += FormatFloat(rep ? r->GetRepeatedFloat(m, f, index)
                                : r->GetFloat(m, f));
        break;
      case pb::FieldDescriptor::CPPTYPE_BOOL:
        out_ += (rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f))
                    ? "true"
                    : "false";
        break;
      case pb::FieldDescriptor::CPPTYPE_ENUM: {
        // Read as a number so that a value the schema does not name still prints, as its digits.
        int number =
            rep ? r->GetRepeatedEnumValue(m, f, index) : r->GetEnumValue(m, f);
        const pb::EnumValueDescriptor* v =
            f->enum_type()->FindValueByNumber(number);
        out_ += v != nullptr ? std::string(v->name()) : std::to_string(number);
        break;
      }
      case pb::FieldDescriptor::CPPTYPE_STRING: {
        // Reflection may build the string here and return a reference to it, so scratch has to
        // live as long as s.
        std::string scratch;
        const std::string& s =
            rep ? r->GetRepeatedStringReference(m, f, index, &scratch)
                : r->GetStringReference(m, f, &scratch);
        out_ += QuoteText(s);
        break;
      }
      case pb::FieldDescriptor::CPPTYPE_MESSAGE:
        PrintNestedMessage(rep ? r->GetRepeatedMessage(m, f, index)
                               : r->GetMessage(m, f));
        break;
    }
  }

  void PrintMap(const pb::Message& message, const pb::FieldDescriptor* field,
                const std::string& name) {
    const pb::Reflection* refl = message.GetReflection();
    const pb::Descriptor* entry_desc = field->message_type();
    const pb::FieldDescriptor* key = entry_desc->map_key();
    const pb::FieldDescriptor* value = entry_desc->map_value();
    std::vector<const pb::Message*> entries;
    int n = refl->FieldSize(message, field);
    for (int i = 0; i < n; ++i) {
      entries.push_back(&refl->GetRepeatedMessage(message, field, i));
    }
    // Protobuf maps have no fixed iteration order; sorting by key makes equal maps print alike.
    std::stable_sort(entries.begin(), entries.end(),
                     [key](const pb::Message* a, const pb::Message* b) {
                       return KeyLess(*a, *b, key);
                     });
    for (const pb::Message* entry : entries) {
      BeginPair(name);
      out_ += '{';
      need_separator_ = false;
      BeginPair("key");
      // Key and value are printed without a presence test, so a zero still shows: m:{key:0
      // value:0}.
      PrintValue(*entry, key, -1);
      EndPair();
      BeginPair("value");
      PrintValue(*entry, value, -1);
      EndPair();
      out_ += '}';
      EndPair();
    }
  }

  static bool KeyLess(const pb::Message& a, const pb::Message& b,
                      const pb::FieldDescriptor* key) {
    // Both entries come from the same map field, so one reflection object reads either of them.
    const pb::Reflection* r = a.GetReflection();
    switch (key->cpp_type()) {
      case pb::FieldDescriptor::CPPTYPE_INT32:
        return r->GetInt32(a, key) < r->GetInt32(b, key);
      case pb::FieldDescriptor::CPPTYPE_INT64:
        return r->GetInt64(a, key) < r->GetInt64(b, key);
      case pb::FieldDescriptor::CPPTYPE_UINT32:
        return r->GetUInt32(a, key) < r->GetUInt32(b, key);
      case pb::FieldDescriptor::CPPTYPE_UINT64:
        return r->GetUInt64(a, key) < r->GetUInt64(b, key);
      case pb::FieldDescriptor::CPPTYPE_BOOL:
        // False sorts before true, and equal keys give false, as a strict ordering requires.
        return !r->GetBool(a, key) && r->GetBool(b, key);
      case pb::FieldDescriptor::CPPTYPE_STRING:
        return r->GetString(a, key) < r->GetString(b, key);
      default:
        // Protobuf allows only integer, bool and string map keys, so the cases above cover every
        // valid one.
        return false;
    }
  }

  // Prints an Any as [type URL]:{...} when its type is registered and its
  // value decodes; returns false to fall back to the plain fields.
  bool PrintExpandedAny(const pb::Message& any) {
    const pb::Descriptor* desc = any.GetDescriptor();
    // Works by field number and reflection instead of a cast, since the caller matched the type
    // only by its full name.
    const pb::FieldDescriptor* url_field = desc->FindFieldByNumber(1);
    const pb::FieldDescriptor* value_field = desc->FindFieldByNumber(2);
    if (url_field == nullptr || value_field == nullptr) return false;
    const pb::Reflection* refl = any.GetReflection();
    std::string url = refl->GetString(any, url_field);
    // Whatever precedes the last slash is ignored in the lookup: example/a.B looks up a.B.
    size_t slash = url.rfind('/');
    if (slash == std::string::npos) return false;
    const pb::Descriptor* inner_desc =
        pb::DescriptorPool::generated_pool()->FindMessageTypeByName(
            url.substr(slash + 1));
    if (inner_desc == nullptr) return false;
    const pb::Message* prototype =
        pb::MessageFactory::generated_factory()->GetPrototype(inner_desc);
    if (prototype == nullptr) return false;
    // The value is decoded into its own message before anything is appended, so a failed parse
    // leaves out_ untouched for the fallback.
    std::unique_ptr<pb::Message> inner(prototype->New());
    if (!inner->ParseFromString(refl->GetString(any, value_field))) {
      return false;
    }
    BeginPair("[" + url + "]");
    PrintNestedMessage(*inner);
    EndPair();
    return true;
  }

  void PrintUnknown(const pb::UnknownFieldSet& fields) {
    for (int i = 0; i < fields.field_count(); ++i) {
      const pb::UnknownField& f = fields.field(i);
      // The wire carries no field name, so the number takes its place.
      BeginPair(std::to_string(f.number()));
      switch (f.type()) {
        case pb::UnknownField::TYPE_VARINT:
          // The signedness is unknown as well, so the varint prints as unsigned: an int32 of -1
          // shows as 18446744073709551615.
          out_ += std::to_string(f.varint());
          break;
        case pb::UnknownField::TYPE_FIXED32:
          out_ += fmt::format("0x{:x}", f.fixed32());
          break;
        case pb::UnknownField::TYPE_FIXED64:
          out_ += fmt::format("0x{:x}", f.fixed64());
          break;
        case pb::UnknownField::TYPE_LENGTH_DELIMITED:
          // Strings, bytes and nested messages share this wire type, so all of them print as
          // quoted text.
          out_ += QuoteText(f.length_delimited());
          break;
        case pb::UnknownField::TYPE_GROUP:
          out_ += '{';
          need_separator_ = false;
          // A group holds an unknown field set of its own, which prints by the same rules inside
          // the braces.
          PrintUnknown(f.group());
          out_ += '}';
          break;
      }
      EndPair();
    }
  }

  std::string out_;
  // True from the end of one pair until the next pair or an opening brace.
  bool need_separator_ = false;
};

}  // namespace

std::string QuoteText(std::string_view text) {
  return strutils::Quote(text, kQuoteTextRules);
}

std::string FormatDouble(double value) { return FormatShortest(value); }
// Stays in float throughout: widened to double, 0.1f would print as 0.10000000149011612.
std::string FormatFloat(float value) { return FormatShortest(value); }

std::string TextForm(const google::protobuf::Message* message) {
  // A null pointer gets a text of its own, distinct from the empty string that an empty message
  // gives.
  if (message == nullptr) return "<nil>";
  Printer printer;
  printer.PrintMessageBody(*message);
  return printer.Take();
}

}  // namespace kelto::api
