/*
 * Guards protobuf encoding with a recursive walk over the populated fields that stops at the first
 * string that is not UTF-8. Both encoders run this walk before they produce output, so a bad
 * string yields an error and no partial encoding. PrepareReflection walks types instead of values,
 * and has to run before the checks whose set-up it is meant to bring forward.
 */
#include "api/utf8_check.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>

#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "base/text/strutils/utf8.h"

namespace kelto::api {
namespace {

namespace pb = google::protobuf;

errors::Error FieldError(const pb::FieldDescriptor* field) {
  // The field's own text, with the sentinel reachable through Is.
  return errors::Error(std::make_shared<errors::internal::FormattedError>(
      fmt::format("proto: field {} contains invalid UTF-8", field->full_name()),
      std::vector<errors::Error>{ErrInvalidUtf8}));
}

errors::Error CheckMessage(const pb::Message& message) {
  const pb::Reflection* refl = message.GetReflection();
  std::vector<const pb::FieldDescriptor*> fields;
  // Lists populated fields only, ordered by field number, which decides which bad field is
  // reported first. Unknown fields are not listed and so not checked.
  refl->ListFields(message, &fields);
  for (const pb::FieldDescriptor* field : fields) {
    if (field->type() == pb::FieldDescriptor::TYPE_STRING) {
      // Reflection may return a reference to this buffer instead of to the message, so it has to
      // outlive the check.
      std::string scratch;
      if (field->is_repeated()) {
        for (int i = 0, n = refl->FieldSize(message, field); i < n; ++i) {
          if (!IsValidUtf8(refl->GetRepeatedStringReference(message, field, i,
                                                            &scratch))) {
            return FieldError(field);
          }
        }
      } else if (!IsValidUtf8(
                     refl->GetStringReference(message, field, &scratch))) {
        return FieldError(field);
      }
    } else if (field->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
      // Reflection shows a map as repeated entry messages with a key and a value field, so this
      // branch covers maps without code of their own. A bad key is reported under the entry type's
      // name.
      if (field->is_repeated()) {
        for (int i = 0, n = refl->FieldSize(message, field); i < n; ++i) {
          RETURN_IF_ERROR(
              CheckMessage(refl->GetRepeatedMessage(message, field, i)));
        }
      } else {
        RETURN_IF_ERROR(CheckMessage(refl->GetMessage(message, field)));
      }
    }
  }
  return errors::OK();
}

}  // namespace

const errors::Error ErrInvalidUtf8 = errors::New("proto: invalid UTF-8");

bool IsValidUtf8(std::string_view s) { return strutils::IsValidUtf8(s); }

errors::Error CheckUtf8(const google::protobuf::Message& message) {
  return CheckMessage(message);
}

void PrepareReflection(const google::protobuf::Descriptor* type) {
  std::set<const pb::Descriptor*> seen;
  std::vector<const pb::Descriptor*> pending = {type};
  while (!pending.empty()) {
    const pb::Descriptor* d = pending.back();
    pending.pop_back();
    // Null comes from fields that hold no message. The set ends the loop for types that contain
    // themselves, directly or through others.
    if (d == nullptr || !seen.insert(d).second) continue;
    if (const pb::Message* prototype =
            pb::MessageFactory::generated_factory()->GetPrototype(d)) {
      // Called for its side effect; the returned pointer is not needed.
      prototype->GetReflection();
    }
    for (int i = 0; i < d->field_count(); ++i) {
      pending.push_back(d->field(i)->message_type());
    }
  }
}

errors::Result<std::string> EncodeChecked(
    const google::protobuf::Message& message) {
  RETURN_IF_ERROR(CheckUtf8(message));
  std::string out;
  // Valid text does not guarantee success: serialization also fails for a message over protobuf's
  // 2 GiB limit.
  if (!message.SerializeToString(&out)) {
    return errors::Errorf("proto: cannot encode {}",
                          message.GetDescriptor()->full_name());
  }
  return out;
}

errors::Result<std::string> EncodeJsonChecked(
    const google::protobuf::Message& message) {
  RETURN_IF_ERROR(CheckUtf8(message));
  std::string out;
  pb::util::JsonPrintOptions options;
  // With false, names are written in lowerCamelCase or as the field's json_name.
  options.preserve_proto_field_names = false;
  auto status = pb::util::MessageToJsonString(message, &out, options);
  if (!status.ok()) {
    return errors::Errorf("proto: cannot encode {} as JSON: {}",
                          message.GetDescriptor()->full_name(),
                          std::string(status.message()));
  }
  return out;
}

}  // namespace kelto::api
