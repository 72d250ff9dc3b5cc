/*
 * Walks a protobuf message by reflection and stops at the first text field that is not valid
 * UTF-8. CheckUtf8 lists the set fields and hands each to CheckField, which tests strings itself
 * and calls CheckUtf8 again for nested messages. Map entries appear to reflection as repeated
 * messages, so their keys and values take the same path.
 */
#include "intake/httpintake/api/utf8_check.h"

#include <google/protobuf/descriptor.h>

#include <string>
#include <string_view>
#include <vector>

namespace kelto::httpintake::internal {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Well-formed UTF-8 as RFC 3629 defines it: no overlong forms, no
// surrogates, nothing above U+10FFFF.
bool ValidUtf8(std::string_view text) {
  // Plain char may be signed, which would make bytes from 0x80 up compare as negative.
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int extra;
    // Bounds of the second byte, narrowed below for four lead bytes. E0 80 80 fails because 80 is
    // below A0 (overlong), and ED A0 80, which would be the surrogate U+D800, because A0 is above
    // 9F.
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // Must precede the reads of p[1] and beyond: with E2 82 at the end, 2 bytes remain and extra
    // is 2, so the sequence is cut short.
    if (end - p <= extra) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (int i = 2; i <= extra; ++i) {
      if (p[i] < 0x80 || p[i] > 0xBF) return false;
    }
    p += extra + 1;
  }
  return true;
}

errors::Error InvalidField(const FieldDescriptor* field) {
  return errors::Errorf("proto: field {} contains invalid UTF-8",
                        field->full_name());
}

errors::Error CheckField(const Message& message, const Reflection& reflection,
                         const FieldDescriptor* field) {
  // Reflection may build the text here and return a reference to it, so it has to outlive each use
  // of `text`.
  std::string scratch;
  // Tests type() because bytes fields share the C++ type of strings and would otherwise be checked
  // too.
  if (field->type() == FieldDescriptor::TYPE_STRING) {
    if (field->is_repeated()) {
      int n = reflection.FieldSize(message, field);
      for (int i = 0; i < n; ++i) {
        const std::string& text =
            reflection.GetRepeatedStringReference(message, field, i, &scratch);
        if (!ValidUtf8(text)) return InvalidField(field);
      }
    } else {
      const std::string& text =
          reflection.GetStringReference(message, field, &scratch);
      if (!ValidUtf8(text)) return InvalidField(field);
    }
    return errors::OK();
  }
  if (field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) {
    return errors::OK();
  }
  if (field->is_repeated()) {
    int n = reflection.FieldSize(message, field);
    for (int i = 0; i < n; ++i) {
      RETURN_IF_ERROR(
          CheckUtf8(reflection.GetRepeatedMessage(message, field, i)));
    }
    return errors::OK();
  }
  return CheckUtf8(reflection.GetMessage(message, field));
}

}  // namespace

errors::Error CheckUtf8(const Message& message) {
  const Reflection* reflection = message.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  // Only fields that are set: a field holding its zero value is valid text.
  reflection->ListFields(message, &fields);
  for (const FieldDescriptor* field : fields) {
    RETURN_IF_ERROR(CheckField(message, *reflection, field));
  }
  return errors::OK();
}

}  // namespace kelto::httpintake::internal
